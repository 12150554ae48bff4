import { describe, expect, it } from "vitest";
import { SCENE_KEYS, sceneKey, sceneLayer } from "./sceneEffects";

describe("scene key of a background id", () => {
  it.each([
    ["b:space.png", "space"],
    ["u:space.png", "space"],
    ["u:sunrise.png", "sunrise"],
    ["storm.png", "storm"],
    ["b:wint.pnger", "winter"], // the first ".png" anywhere is removed
    ["u:sunset.png", null],
    ["b:space.jpg", null],
    ["u:storm.mp4", null],
    ["b:Space.png", null], // case-sensitive
    ["b:u:space.png", null], // only one prefix
    ["x:space.png", null],
    ["", null],
    [null, null],
  ])("%s gives %s", (id, key) => {
    expect(sceneKey(id)).toBe(key);
  });

  it("knows the seventeen kinds", () => {
    expect(SCENE_KEYS.sort()).toEqual(
      ["aurora", "autumn", "birch", "canyon", "city", "desert", "forest", "lake", "meadow", "mountains",
        "ruins", "space", "storm", "sunrise", "swamp", "volcano", "winter"].sort(),
    );
  });
});

function classes(id: string) {
  return sceneLayer(id)!.elements.map((e) => e.className);
}

describe("scene layer", () => {
  it("draws nothing without a known key", () => {
    expect(sceneLayer(null)).toBeNull();
    expect(sceneLayer("u:sunset.png")).toBeNull();
  });

  it("counts and orders the elements of each kind", () => {
    const count = (id: string, cls: string) => classes(id).filter((c) => c === cls).length;
    expect(count("b:space.png", "fx-star")).toBe(24);
    expect(count("b:winter.png", "fx-snow")).toBe(60);
    expect(count("b:storm.png", "fx-rain")).toBe(50);
    expect(count("u:sunrise.png", "fx-bird")).toBe(7);
    expect(count("b:mountains.png", "fx-bird")).toBe(18);
    const city = classes("b:city.png");
    expect(city[0]).toBe("fx-windows");
    expect(city[city.length - 1]).toBe("fx-fog");
    expect(city.length).toBe(42);
    expect(classes("b:storm.png")[0]).toBe("fx-flash");
    expect(classes("b:volcano.png")[0]).toBe("fx-glow-pulse");
    expect(classes("b:desert.png")[0]).toBe("fx-heat");
    const swamp = classes("b:swamp.png");
    expect(swamp.slice(0, 20).every((c) => c === "fx-firefly")).toBe(true);
    expect(swamp.slice(20)).toEqual(["fx-mist", "fx-mist", "fx-mist"]);
  });

  it("places elements by the table's formulas", () => {
    const space = sceneLayer("b:space.png")!.elements;
    expect(space[0].style).toEqual({ left: "13%", top: "7%", animationDelay: "0s", animationDuration: "2s" });
    expect(space[3].style).toEqual({ left: "24%", top: "66%", animationDelay: "1.2s", animationDuration: "3.8s" });

    const winter = sceneLayer("b:winter.png")!.elements;
    // (1.7 × 59 + 0.4 × 2) mod 100 = 1.1
    expect(winter[59].style.left).toBe("1.1%");
    expect(winter[59].style.width).toBe("4px");
    expect(winter[59].style.height).toBe("4px");
    expect(winter[59].style.animationDelay).toBe("5.6s");
    expect(winter[59].style.animationDuration).toBe("8s");

    const swamp = sceneLayer("b:swamp.png")!.elements;
    expect(swamp[21].style).toEqual({ left: "40%", animationDelay: "4s", animationDuration: "24s" });

    const canyon = sceneLayer("b:canyon.png")!.elements;
    expect(canyon[2].style.opacity).toBe("0.8");
    expect(canyon[2].style.top).toBe("76%");

    const birch = sceneLayer("u:birch.png")!.elements;
    expect(birch.every((e) => e.style.background === "#9cc46a")).toBe(true);

    const volcano = sceneLayer("b:volcano.png")!.elements;
    expect(volcano[4].style.left).toBe("47%"); // after the glow: i = 3, 42 + (21 mod 16)

    const mountains = sceneLayer("b:mountains.png")!.elements;
    expect(mountains[7].style.left).toBe("9%"); // (91 + 8) mod 90
  });

  it("leaves unplaced axes to the stylesheet", () => {
    const rain = sceneLayer("b:city.png")!.elements[1];
    expect(rain.style.top).toBeUndefined();
    expect(rain.style.left).toBe("0%");
    expect(sceneLayer("b:city.png")!.elements[0].style).toEqual({});
  });
});
