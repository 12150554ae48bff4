import { describe, expect, it } from "vitest";
import { formatBytes, formatSpeed, memoryGb, progressDetail, progressPercent } from "./format";

const KIB = 1024;
const MIB = KIB * KIB;
const GIB = MIB * KIB;

describe("formatBytes", () => {
  it.each([
    [0, "0 Б"],
    [1023, "1023 Б"],
    [1024, "1 КБ"],
    [1535, "1 КБ"],
    [1536, "2 КБ"], // halves go up
    [MIB - 1, "1024 КБ"], // the unit is chosen before rounding
    [MIB, "1.0 МБ"],
    [5 * 2 ** 18, "1.3 МБ"], // exactly 1.25: up
    [5 * 2 ** 18 - 1, "1.2 МБ"],
    [GIB - 1, "1024.0 МБ"],
    [GIB, "1.00 ГБ"],
    [9 * 2 ** 27, "1.13 ГБ"], // exactly 1.125: up
    [9 * 2 ** 27 - 1, "1.12 ГБ"],
    [10 * GIB + 123 * MIB, "10.12 ГБ"],
  ])("%d bytes read %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it("speed adds per second", () => {
    expect(formatSpeed(3.5 * MIB)).toBe("3.5 МБ/с");
    expect(formatSpeed(512)).toBe("512 Б/с");
  });
});

describe("progressPercent", () => {
  it.each([
    [0, 0, 0],
    [5, 0, 0],
    [1, 8, 13], // 12.5 goes up
    [1, 3, 33],
    [2, 3, 67],
    [199, 200, 100], // rounds to 100 before the step is complete
    [1, 200, 1], // 0.5 goes up
    [9, 5, 100], // never above 100
    [1, 5, 20],
    [3, 40, 8], // 7.5 goes up
  ])("%d of %d is %d", (done, total, p) => {
    expect(progressPercent(done, total)).toBe(p);
  });

  it("counts a missing value as 0", () => {
    expect(progressPercent(undefined, 10)).toBe(0);
    expect(progressPercent(3, undefined)).toBe(0);
  });
});

describe("progress line detail", () => {
  it.each([
    [{ stage: "Подготовка", done: 0, total: 1, speed: 0 }, "0%"],
    [{ stage: "Проверка Java", done: 1, total: 5, speed: 0 }, "20%"],
    [{ stage: "assets", done: 1, total: 2, speed: 1536 }, "50% · 2 КБ/с"],
    // exactly 16 MiB shows no sizes, one byte more shows them
    [{ stage: "java", done: 8 * MIB, total: 16 * MIB, speed: 0 }, "50%"],
    [{ stage: "java", done: 8 * MIB, total: 16 * MIB + 1, speed: 0 }, "50% · 8.0 МБ / 16.0 МБ"],
    [{ stage: "java", done: 100 * MIB, total: 200 * MIB, speed: 3.5 * MIB }, "50% · 3.5 МБ/с · 100.0 МБ / 200.0 МБ"],
    [{ stage: "x" }, "0%"],
  ])("%o reads %s", (p, text) => {
    expect(progressDetail(p)).toBe(text);
  });
});

describe("memory in the hero", () => {
  it.each([
    [4096, 4],
    [2560, 3],
    [3584, 4],
    [1536, 2],
    [1535, 1],
    [8192, 8],
  ])("%d MiB shows %d", (mb, gb) => {
    expect(memoryGb(mb)).toBe(gb);
  });
});
