import { describe, expect, it } from "vitest";
import {
  backgroundDisplayName,
  filterBackgrounds,
  hasOwnBackgrounds,
  idAfterRemoval,
  isBuiltinBackground,
} from "./backgrounds";
import type { BackgroundEntry } from "./types";

const bg = (id: string, name: string, builtin: boolean, file = `/bg/${name}.jpg`): BackgroundEntry =>
  ({ id, name, file, builtin, category: builtin ? "Космос" : "Свои" });

const SPACE = bg("b:space.png", "space", true);
const SUNSET = bg("u:sunset.jpg", "sunset", false);
const SUNRISE = bg("u:sunrise.jpg", " SunRise ", false);
const MINE = bg("u:mine.png", "mine", false);
const CLIP = bg("u:clip.mp4", "clip", false, "/bg/clip.mp4");

describe("built-in backgrounds and their names", () => {
  it.each([
    [SPACE, true, "space"],
    [SUNSET, true, "Закат с птицами"], // a user entry compiled into the program
    [SUNRISE, true, "Вокзал на закате"], // trimmed and lower-cased
    [MINE, false, "mine"],
    [bg("u:x", "sunset2", false), false, "sunset2"],
  ])("%o: built in %s, shown as %s", (entry, builtin, name) => {
    expect(isBuiltinBackground(entry)).toBe(builtin);
    expect(backgroundDisplayName(entry)).toBe(name);
  });

  it("a name that is an object member is shown as it is", () => {
    expect(backgroundDisplayName(bg("u:c", "constructor", false))).toBe("constructor");
  });
});

describe("the dock's filter", () => {
  const LIST = [SPACE, MINE, SUNSET, CLIP];
  it.each([
    ["all", [SPACE, MINE, SUNSET, CLIP]],
    ["builtin", [SPACE, SUNSET]],
    ["custom", [MINE, CLIP]],
  ] as const)("%s keeps list order", (filter, expected) => {
    expect(filterBackgrounds(LIST, filter)).toEqual(expected);
  });

  it("offers the tabs only with an own picture", () => {
    expect(hasOwnBackgrounds([SPACE, SUNSET, SUNRISE])).toBe(false);
    expect(hasOwnBackgrounds([SPACE, MINE])).toBe(true);
    expect(hasOwnBackgrounds([])).toBe(false);
  });
});

describe("after a delete", () => {
  it.each([
    ["the chosen one went: the answer's first", "u:mine.png", "u:mine.png", [SPACE, CLIP], "b:space.png"],
    ["the only one went: the empty id", "u:mine.png", "u:mine.png", [], ""],
    ["another went: nothing to choose", "u:clip.mp4", "u:mine.png", [SPACE, MINE], null],
  ])("%s", (_what, removed, current, answer, expected) => {
    expect(idAfterRemoval(removed, current, answer)).toBe(expected);
  });
});
