import { describe, expect, it } from "vitest";
import { isVideoPath } from "./media";
import { INITIAL_PLAY, nextPlay, PREPARING, type PlayEvent, type PlayView } from "./playState";
import { serverById, SERVER_LIST } from "./servers";
import { signInFallback, signInProblem } from "./signIn";

describe("video backgrounds", () => {
  it.each([
    ["/bg/rain.webm", true],
    ["/bg/rain.mp4", true],
    ["/bg/RAIN.MP4", true],
    ["/bg/rain.WebM", true],
    ["/bg/rain.png", false],
    ["/bg/mp4.png", false],
    ["/bg/rainmp4", false],
    [null, false],
  ])("%s is a video: %s", (path, video) => {
    expect(isVideoPath(path)).toBe(video);
  });
});

describe("sign-in checks", () => {
  it.each([
    ["login", "   ", "pw", "", "Введите игровой ник."],
    ["login", "", "", "", "Введите игровой ник."],
    ["login", " nick ", "", "", "Введите пароль."],
    ["login", "nick", "x", "", null],
    ["login", "nick", "   ", "", null], // passwords are never trimmed
    ["register", "nick", "abc", "zzz", "Пароль должен быть не короче 4 символов."],
    ["register", "nick", "abcd", "abce", "Пароли не совпадают."],
    ["register", "nick", "    ", "    ", null],
    ["register", "nick", "abcd", "abcd", null],
  ] as const)("%s %j/%j/%j: %s", (mode, nick, pw, repeat, problem) => {
    expect(signInProblem(mode, nick, pw, repeat)).toBe(problem);
  });

  it("falls back to the mode's own failure text", () => {
    expect(signInFallback("login")).toBe("Ошибка входа");
    expect(signInFallback("register")).toBe("Ошибка регистрации");
  });
});

describe("play state", () => {
  const progress = { stage: "assets", done: 1, total: 2, speed: 10 };
  const run = (events: PlayEvent[], from: PlayView = INITIAL_PLAY) => events.reduce(nextPlay, from);

  it("follows a launch from the button to the game's end", () => {
    expect(run([{ kind: "play" }])).toEqual({ state: "working", progress: PREPARING });
    expect(run([{ kind: "play" }, { kind: "progress", payload: progress }])).toEqual({ state: "working", progress });
    const running = run([{ kind: "play" }, { kind: "progress", payload: progress }, { kind: "state", payload: "running" }]);
    expect(running).toEqual({ state: "running", progress: null });
    const done = { stage: "done", done: 1, total: 1, speed: 0 };
    expect(run([{ kind: "progress", payload: done }], running)).toEqual({ state: "running", progress: done });
    // exit keeps the last record, which the idle bar does not show
    expect(run([{ kind: "progress", payload: done }, { kind: "exit" }], running)).toEqual({ state: "idle", progress: done });
  });

  it("returns to idle on a refusal, an error or any other state", () => {
    const working = run([{ kind: "play" }]);
    expect(run([{ kind: "refused" }], working)).toEqual({ state: "idle", progress: null });
    expect(run([{ kind: "error" }], working)).toEqual({ state: "idle", progress: null });
    expect(run([{ kind: "state", payload: "idle" }], working)).toEqual({ state: "idle", progress: null });
    expect(run([{ kind: "state", payload: 42 }], { state: "running", progress: null })).toEqual({ state: "idle", progress: null });
    expect(run([{ kind: "error" }], { state: "running", progress: null }).state).toBe("idle");
  });

  it("shows progress arriving before the launch reply", () => {
    expect(run([{ kind: "progress", payload: progress }])).toEqual({ state: "working", progress });
  });
});

describe("server list", () => {
  it("falls back to the first entry", () => {
    expect(SERVER_LIST).toHaveLength(1);
    expect(serverById("create").name).toBe("Velkoran Community");
    expect(serverById("").id).toBe("create");
    expect(serverById("nope").version).toBe("1.21.1");
  });
});
