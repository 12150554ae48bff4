import { describe, expect, it } from "vitest";
import { initialSkinModel, previewHeight, skinTargetSize } from "./skinImage";

describe("skin picture sizes", () => {
  it.each([
    [64, 64, { width: 64, height: 64 }],
    [64, 32, { width: 64, height: 32 }],
    [128, 64, { width: 64, height: 32 }],
    [128, 128, { width: 64, height: 64 }],
    [256, 256, { width: 64, height: 64 }],
    [64, 48, null],
    [100, 100, null],
    [32, 32, null],
    [0, 0, null],
    [192, 64, null],
  ])("%dx%d is sent as %o", (w, h, size) => {
    expect(skinTargetSize(w, h)).toEqual(size);
  });
});

describe("skin overlay", () => {
  it.each([
    [null, "classic"],
    [{ model: "slim" }, "slim"],
    [{ model: "default" }, "classic"],
    [{ model: "classic" }, "classic"],
    [{ model: "Slim" }, "classic"],
  ])("skin %o starts with %s arms", (skin, model) => {
    expect(initialSkinModel(skin)).toBe(model);
  });

  it.each([
    [205, 267],
    [180, 234],
    [100, 130],
    [5, 7], // 6.5 goes up
  ])("a preview %d wide is %d high", (size, height) => {
    expect(previewHeight(size)).toBe(height);
  });
});
