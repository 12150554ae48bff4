import { describe, expect, it } from "vitest";
import { DEFAULT_SKIN_BASE64 } from "./defaultSkin";

// The page and the program must carry the same default skin.
const PNG_PATH = new URL("../../src/personal/default_skin.png", import.meta.url);

function decode(base64: string): Uint8Array {
  return Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
}

async function programFile(): Promise<Uint8Array> {
  const fsModule = "node:fs"; // Vitest runs under Node; the page itself never reads files
  const { readFileSync } = await import(/* @vite-ignore */ fsModule);
  return new Uint8Array(readFileSync(PNG_PATH));
}

describe("built-in default skin", () => {
  it("is the program's file, byte for byte", async () => {
    const file = await programFile();
    expect(file.length).toBe(465);
    expect(decode(DEFAULT_SKIN_BASE64)).toEqual(file);
  });

  it("is a 64 x 64 RGBA PNG", () => {
    const png = decode(DEFAULT_SKIN_BASE64);
    const view = new DataView(png.buffer);
    expect(Array.from(png.subarray(0, 8))).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    expect(String.fromCharCode(...png.subarray(12, 16))).toBe("IHDR");
    expect(view.getUint32(16)).toBe(64);
    expect(view.getUint32(20)).toBe(64);
    expect(png[24]).toBe(8); // bit depth
    expect(png[25]).toBe(6); // RGBA
  });
});
