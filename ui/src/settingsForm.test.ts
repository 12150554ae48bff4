import { describe, expect, it } from "vitest";
import {
  diskBadge,
  hasCustomGameDir,
  memoryGbText,
  memorySliderMax,
  mergeSettings,
  migrationQuestion,
  resolutionPatch,
  resolutionValue,
  RESOLUTIONS,
  totalGb,
  usableTotalMemory,
} from "./settingsForm";
import { emptyStore } from "./types";

describe("memory", () => {
  it.each([
    [6144, "6.0"],
    [2560, "2.5"],
    [2048, "2.0"],
    [16384, "16.0"],
    [3000, "2.9"],
    [1075, "1.0"], // 1.0498…
    [1076, "1.1"], // 1.0507…: halves and above go up
    [0, "0.0"],
  ])("%d MiB reads %s", (mb, text) => {
    expect(memoryGbText(mb)).toBe(text);
  });

  it.each([
    [16000, 16, 16384],
    [32000, 31, 31744],
    [16384, 16, 16384],
    [8192, 8, 16384],
    [15872, 16, 16384], // 15.5 rounds up
    [65536, 64, 65536],
  ])("total %d MiB reads %d and tops the slider at %d", (total, gb, max) => {
    expect(totalGb(total)).toBe(gb);
    expect(memorySliderMax(total)).toBe(max);
  });

  it.each([
    [0, null],
    [-5, null],
    [Number.NaN, null],
    ["16000", null],
    [null, null],
    [32000, 32000],
  ])("a memory answer of %j is used as %j", (answer, used) => {
    expect(usableTotalMemory(answer)).toBe(used);
  });
});

describe("resolution", () => {
  it("lists four entries in order", () => {
    expect(RESOLUTIONS.map((r) => r.label)).toEqual(["1280 × 720", "1600 × 900", "1920 × 1080", "2560 × 1440"]);
  });

  it.each([
    [1920, 1080, "1920x1080"],
    [2560, 1440, "2560x1440"],
    [1920, 1200, "1280x720"], // none of the four: the first is shown
    [0, 0, "1280x720"],
  ])("%dx%d shows %s", (w, h, value) => {
    expect(resolutionValue(w, h)).toBe(value);
  });

  it("a choice is a patch of both numbers", () => {
    expect(resolutionPatch("1600x900")).toEqual({ resolutionW: 1600, resolutionH: 900 });
  });
});

describe("disk badge", () => {
  it.each([
    [3.5, "Свободно: 3.5 ГБ", true],
    [4, "Свободно: 4 ГБ", false],
    [0, "Свободно: 0 ГБ", true],
    [120, "Свободно: 120 ГБ", false],
    [null, "Диск доступен", false],
  ])("%j free", (free, text, danger) => {
    expect(diskBadge(free)).toEqual({ text, danger });
  });
});

describe("game folder", () => {
  it("asks the migration question in five lines", () => {
    expect(migrationQuestion("/old", "/new")).toBe(
      "Перенести установленные файлы и моды в новую папку?\n\nОткуда: /old\nКуда: /new\n\n" +
        "Нажмите \"ОК\" для копирования файлов (без повторной загрузки), или \"Отмена\" для чистой установки.",
    );
    expect(migrationQuestion("", "/new").split("\n")[2]).toBe("Откуда: ");
  });

  it.each([
    [null, false],
    ["", false],
    ["/games", true],
  ])("gameDir %j offers the reset: %s", (dir, shown) => {
    expect(hasCustomGameDir(dir)).toBe(shown);
  });

  it("a patch is merged member by member into the working copy", () => {
    const s = { ...emptyStore().settings, memoryMb: 4096, gameDir: "/g" };
    const merged = mergeSettings(s, { gameDir: null });
    expect(merged.gameDir).toBeNull();
    expect(merged.memoryMb).toBe(4096);
    expect(s.gameDir).toBe("/g");
  });
});
