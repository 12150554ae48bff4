import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { DEFAULT_SKIN_BASE64 } from "./defaultSkin";

// The page and the program must carry the same default skin.
const PNG_PATH = new URL("../../src/personal/default_skin.png", import.meta.url);

describe("built-in default skin", () => {
  it("is the program's file, byte for byte", () => {
    const file = readFileSync(PNG_PATH);
    expect(file.length).toBe(465);
    expect(Buffer.from(DEFAULT_SKIN_BASE64, "base64").equals(file)).toBe(true);
  });

  it("is a 64 x 64 RGBA PNG", () => {
    const png = Buffer.from(DEFAULT_SKIN_BASE64, "base64");
    expect(png.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))).toBe(true);
    expect(png.subarray(12, 16).toString("ascii")).toBe("IHDR");
    expect(png.readUInt32BE(16)).toBe(64);
    expect(png.readUInt32BE(20)).toBe(64);
    expect(png[24]).toBe(8); // bit depth
    expect(png[25]).toBe(6); // RGBA
  });
});
