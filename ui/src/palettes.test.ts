import { afterEach, describe, expect, it } from "vitest";
import {
  applyPalette,
  CATEGORY_PALETTES,
  categoryPalette,
  DEFAULT_PALETTE,
  paletteTokens,
  themePalette,
  userThemePalette,
} from "./palettes";
import type { BackgroundEntry, UserTheme } from "./types";

const THEME: UserTheme = {
  name: "Ночь", author: "Tester", bgId: null,
  bg: "#000001", panel: "#000002", panel2: "#000003", line: "#000004", line2: "#000005", line3: "#000006",
  chip: "#000007", chipHover: "#000008", accent: "#000009", accentHover: "#00000a",
  accentSoft: "rgba(1, 2, 3, 0.5)", cyan: "#00000b",
};

const entry = (id: string, category: string): BackgroundEntry => ({ id, name: id, file: `/bg/${id}`, builtin: true, category });
const LIST = [entry("b:city.png", "Город"), entry("b:space.png", "Космос"), entry("u:mine.png", "Свои")];

describe("category palettes", () => {
  it.each([
    ["Космос", "#3d6cf0", "#4fc3e8"],
    ["Пустоши", "#d97a2b", "#e0a45c"],
    ["Город", "#e0417f", "#45c7f0"],
    ["Природа", "#d99a2b", "#8fc45e"],
    ["Свои", "#10b981", "#10b981"],
    ["космос", "#10b981", "#10b981"], // the category text must match exactly
    ["", "#10b981", "#10b981"],
    ["toString", "#10b981", "#10b981"], // not an inherited member
    [null, "#10b981", "#10b981"],
  ])("%j gives accent %s and extra colour %s", (category, accent, cyan) => {
    const p = categoryPalette(category);
    expect(p.accent).toBe(accent);
    expect(p.cyan).toBe(cyan);
    expect(Object.keys(p)).toEqual(Object.keys(DEFAULT_PALETTE));
  });

  it("every category palette has all twelve colours", () => {
    for (const p of Object.values(CATEGORY_PALETTES)) expect(Object.keys(p).sort()).toEqual(Object.keys(DEFAULT_PALETTE).sort());
  });

  it("hands out copies, never the shared default", () => {
    const p = categoryPalette(null);
    p.accent = "#fff";
    expect(DEFAULT_PALETTE.accent).toBe("#10b981");
  });
});

describe("user theme palette", () => {
  it("is null without a theme", () => {
    expect(userThemePalette(null)).toBeNull();
    expect(userThemePalette(undefined)).toBeNull();
  });

  it("takes every colour of the theme and ignores its other members", () => {
    const p = userThemePalette({ ...THEME, category: "Неон" } as UserTheme)!;
    expect(p).toEqual({
      bg: "#000001", panel: "#000002", panel2: "#000003", line: "#000004", line2: "#000005", line3: "#000006",
      chip: "#000007", chipHover: "#000008", accent: "#000009", accentHover: "#00000a",
      accentSoft: "rgba(1, 2, 3, 0.5)", cyan: "#00000b",
    });
  });

  it("falls back to the default palette for empty colours, never to a category's", () => {
    const p = themePalette({ ...THEME, accent: "", cyan: "" }, "b:space.png", LIST);
    expect(p.accent).toBe("#10b981");
    expect(p.cyan).toBe("#10b981");
    expect(p.bg).toBe("#000001");
  });
});

describe("the palette the root applies", () => {
  it.each([
    ["b:space.png", "#3d6cf0"],
    ["u:mine.png", "#10b981"],
    ["b:gone.png", "#10b981"], // no fallback to the first entry (which is "Город")
    ["", "#10b981"],
  ])("background %j without a user theme gives accent %s", (id, accent) => {
    expect(themePalette(null, id, LIST).accent).toBe(accent);
  });

  it("a user theme wins over the background", () => {
    expect(themePalette(THEME, "b:space.png", LIST).accent).toBe("#000009");
  });

  it("the default palette until the background list arrives", () => {
    expect(themePalette(null, "b:space.png", [])).toEqual(DEFAULT_PALETTE);
  });
});

describe("palette tokens", () => {
  const doc = globalThis as unknown as { document?: unknown };
  afterEach(() => {
    delete doc.document;
  });

  it("writes fourteen properties in order, both blues from the accent", () => {
    const tokens = paletteTokens(userThemePalette(THEME)!);
    expect(tokens).toEqual([
      ["--bg", "#000001"], ["--panel", "#000002"], ["--panel-2", "#000003"], ["--line", "#000004"],
      ["--line-2", "#000005"], ["--line-3", "#000006"], ["--chip", "#000007"], ["--chip-hover", "#000008"],
      ["--accent", "#000009"], ["--accent-hover", "#00000a"], ["--accent-soft", "rgba(1, 2, 3, 0.5)"],
      ["--blue", "#000009"], ["--blue-2", "#000009"], ["--cyan", "#00000b"],
    ]);
  });

  it("applyPalette sets every token on the root's own style each time and removes nothing", () => {
    const written: [string, string][] = [];
    doc.document = { documentElement: { style: { setProperty: (n: string, v: string) => written.push([n, v]) } } };
    applyPalette(categoryPalette("Космос"));
    applyPalette(DEFAULT_PALETTE);
    expect(written).toHaveLength(28);
    expect(written.slice(14)).toEqual(paletteTokens(DEFAULT_PALETTE));
    expect(written.map(([n]) => n)).not.toContain("--txt");
  });

  it("applyPalette without a document does nothing", () => {
    expect(() => applyPalette(DEFAULT_PALETTE)).not.toThrow();
  });
});
