// The interface's colours: the player's own theme when there is one, else the palette of the
// selected background's category, written into the custom properties the stylesheet reads.
import type { BackgroundEntry, Palette, UserTheme } from "./types";

export type { Palette };

export const PALETTE_KEYS: readonly (keyof Palette)[] = [
  "bg", "panel", "panel2", "line", "line2", "line3",
  "chip", "chipHover", "accent", "accentHover", "accentSoft", "cyan",
];

export const DEFAULT_PALETTE: Readonly<Palette> = Object.freeze({
  bg: "#0b0c10",
  panel: "#0d0f14",
  panel2: "#13151b",
  line: "#1c202b",
  line2: "#222632",
  line3: "#2e3444",
  chip: "#13151b",
  chipHover: "#191c24",
  accent: "#10b981",
  accentHover: "#0ea572",
  accentSoft: "rgba(16, 185, 129, 0.14)",
  cyan: "#10b981",
});

// Keyed by the background's category text; "Свои" and any other category has no entry.
export const CATEGORY_PALETTES: Readonly<Record<string, Readonly<Palette>>> = Object.freeze({
  "Космос": {
    bg: "#070a12", panel: "#0a0e18", panel2: "#0d1220", line: "#161c2c", line2: "#1d2537", line3: "#273142",
    chip: "#111726", chipHover: "#18202f", accent: "#3d6cf0", accentHover: "#4d7cf8",
    accentSoft: "rgba(61, 108, 240, 0.16)", cyan: "#4fc3e8",
  },
  "Пустоши": {
    bg: "#120c07", panel: "#17100a", panel2: "#1d140c", line: "#2a1d12", line2: "#352618", line3: "#432f1e",
    chip: "#1a120b", chipHover: "#241a11", accent: "#d97a2b", accentHover: "#e88a37",
    accentSoft: "rgba(217, 122, 43, 0.16)", cyan: "#e0a45c",
  },
  "Город": {
    bg: "#080b12", panel: "#0b0f18", panel2: "#0e131e", line: "#171e2b", line2: "#1f2836", line3: "#2a3546",
    chip: "#121824", chipHover: "#1a2231", accent: "#e0417f", accentHover: "#ee4f8d",
    accentSoft: "rgba(224, 65, 127, 0.16)", cyan: "#45c7f0",
  },
  "Природа": {
    bg: "#0b0d09", panel: "#0f120c", panel2: "#131710", line: "#1c2218", line2: "#242c1f", line3: "#303a29",
    chip: "#141a11", chipHover: "#1c2417", accent: "#d99a2b", accentHover: "#e8a838",
    accentSoft: "rgba(217, 154, 43, 0.16)", cyan: "#8fc45e",
  },
});

/** The default palette with the category's own colours laid over it. */
export function categoryPalette(category: string | null | undefined): Palette {
  const own = typeof category === "string" && Object.hasOwn(CATEGORY_PALETTES, category)
    ? CATEGORY_PALETTES[category]
    : null;
  return { ...DEFAULT_PALETTE, ...(own ?? {}) };
}

/** The theme's colours, each empty one taken from the default palette; null without a theme. */
export function userThemePalette(theme: UserTheme | null | undefined): Palette | null {
  if (!theme || typeof theme !== "object") return null;
  const out = { ...DEFAULT_PALETTE };
  for (const key of PALETTE_KEYS) {
    const value = (theme as unknown as Record<string, unknown>)[key];
    if (typeof value === "string" && value !== "") out[key] = value;
  }
  return out;
}

/** What the root applies: the user theme, else the category of the background chosen by id. */
export function themePalette(
  userTheme: UserTheme | null | undefined,
  backgroundId: string,
  backgrounds: readonly BackgroundEntry[],
): Palette {
  const own = userThemePalette(userTheme);
  if (own) return own;
  // No fallback to the first entry here: an unknown id gives the default palette.
  const entry = backgrounds.find((b) => b.id === backgroundId);
  return categoryPalette(entry ? entry.category : null);
}

/** The custom properties and their values, in the order they are written. */
export function paletteTokens(p: Palette): [string, string][] {
  return [
    ["--bg", p.bg],
    ["--panel", p.panel],
    ["--panel-2", p.panel2],
    ["--line", p.line],
    ["--line-2", p.line2],
    ["--line-3", p.line3],
    ["--chip", p.chip],
    ["--chip-hover", p.chipHover],
    ["--accent", p.accent],
    ["--accent-hover", p.accentHover],
    ["--accent-soft", p.accentSoft],
    ["--blue", p.accent],
    ["--blue-2", p.accent],
    ["--cyan", p.cyan],
  ];
}

/** Writes all fourteen properties on the document root's own style; nothing is ever removed. */
export function applyPalette(p: Palette): void {
  if (typeof document === "undefined") return;
  const style = document.documentElement.style;
  for (const [name, value] of paletteTokens(p)) style.setProperty(name, value);
}
