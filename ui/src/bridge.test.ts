import { afterEach, describe, expect, it, vi } from "vitest";
import { CommandBridge, errorText, invoke, listen, NO_CHANNEL_TEXT, type PageChannel } from "./bridge";

const g = globalThis as unknown as { window?: { __velkoran?: PageChannel } };

afterEach(() => {
  delete g.window;
});

describe("command bridge without the page channel", () => {
  it("rejects instead of throwing, with no window at all", async () => {
    let p: Promise<unknown> | undefined;
    expect(() => {
      p = CommandBridge.store.get();
    }).not.toThrow();
    await expect(p).rejects.toBe(NO_CHANNEL_TEXT);
  });

  it("rejects when the window has no channel", async () => {
    g.window = {};
    await expect(CommandBridge.auth.login("a", "b")).rejects.toBe(NO_CHANNEL_TEXT);
    expect(() => listen("game:state", () => {})).not.toThrow();
  });
});

describe("command bridge over the page channel", () => {
  function fakeChannel(impl: (cmd: string, args: object) => Promise<unknown>) {
    const calls: [string, object][] = [];
    const listeners = new Map<string, (p: unknown) => void>();
    g.window = {
      __velkoran: {
        invoke: (cmd, args) => {
          calls.push([cmd, args]);
          return impl(cmd, args);
        },
        listen: (event, fn) => {
          listeners.set(event, fn);
          return Promise.resolve(1);
        },
      },
    };
    return { calls, listeners };
  }

  it("sends each command's name with its argument keys", async () => {
    const { calls } = fakeChannel(async () => null);
    await CommandBridge.store.get();
    await CommandBridge.auth.register("nick", "pw");
    await CommandBridge.skin.set({ dataUrl: "data:x", model: "slim" });
    await CommandBridge.app.migrateGameDir("/a", "/b");
    await CommandBridge.store.setSettings({ memoryMb: 4096 });
    await CommandBridge.backgrounds.getDataUrl("/p.png");
    await CommandBridge.game.launch();
    expect(calls).toEqual([
      ["store_get", {}],
      ["auth_register", { nick: "nick", password: "pw" }],
      ["skin_set", { payload: { dataUrl: "data:x", model: "slim" } }],
      ["app_migrate_game_dir", { src: "/a", dst: "/b" }],
      ["store_set_settings", { patch: { memoryMb: 4096 } }],
      ["background_get_data_url", { path: "/p.png" }],
      ["game_launch", {}],
    ]);
  });

  it("resolves with the reply and rejects with the error text", async () => {
    fakeChannel(async (cmd) => {
      if (cmd === "app_version") return "1.5.4";
      throw "Command nope not found";
    });
    await expect(CommandBridge.app.version()).resolves.toBe("1.5.4");
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
  });

  it("turns a synchronous throw of the channel into a rejection", async () => {
    fakeChannel(() => {
      throw new Error("broken channel");
    });
    await expect(CommandBridge.win.close()).rejects.toBe("broken channel");
  });

  // A reply handled inside the player's input event is drawn before the page reads the field,
  // and the field is drawn back to its old value: replies wait for a task of their own.
  it.each([
    ["a reply", async () => "1.5.4"],
    ["a refusal", async () => Promise.reject("Command nope not found")],
  ])("hands on %s in a task of its own, not among the running task's microtasks", async (_, answer) => {
    fakeChannel(answer);
    const heard: string[] = [];
    invoke("app_version").then(
      () => heard.push("settled"),
      () => heard.push("settled"),
    );
    for (let i = 0; i < 50; i++) await Promise.resolve();
    expect(heard).toEqual([]);
    await new Promise((next) => setTimeout(next, 0));
    expect(heard).toEqual(["settled"]);
  });

  it("hands listeners the payload alone", () => {
    const { listeners } = fakeChannel(async () => null);
    const seen = vi.fn();
    CommandBridge.game.onProgress(seen);
    listeners.get("game:progress")!({ stage: "done", done: 1, total: 1, speed: 0 });
    expect(seen).toHaveBeenCalledWith({ stage: "done", done: 1, total: 1, speed: 0 });
  });
});

describe("error text", () => {
  it.each([
    ["plain", "plain"],
    [new Error("boom"), "boom"],
    [{ a: 1 }, '{"a":1}'],
    [null, ""],
  ])("%o gives %s", (reason, text) => {
    expect(errorText(reason)).toBe(text);
  });
});
