// How the backgrounds dock names, sorts out and shows background entries.
import type { BackgroundEntry } from "./types";

export type BackgroundFilter = "all" | "builtin" | "custom";

export const BACKGROUND_DISPLAY_NAMES: Readonly<Record<string, string>> = Object.freeze({
  sunrise: "Вокзал на закате",
  sunset: "Закат с птицами",
});

function nameKey(entry: BackgroundEntry): string {
  return typeof entry.name === "string" ? entry.name.trim().toLowerCase() : "";
}

/** The two pictures compiled into the program are listed as user entries but are built in. */
export function isBuiltinBackground(entry: BackgroundEntry): boolean {
  if (entry.builtin === true) return true;
  const key = nameKey(entry);
  return key === "sunrise" || key === "sunset";
}

export function backgroundDisplayName(entry: BackgroundEntry): string {
  const key = nameKey(entry);
  return Object.hasOwn(BACKGROUND_DISPLAY_NAMES, key) ? BACKGROUND_DISPLAY_NAMES[key] : entry.name;
}

export function filterBackgrounds(list: readonly BackgroundEntry[], filter: BackgroundFilter): BackgroundEntry[] {
  if (filter === "builtin") return list.filter(isBuiltinBackground);
  if (filter === "custom") return list.filter((b) => !isBuiltinBackground(b));
  return list.slice();
}

/** The filter tabs are offered only once the player has a picture of their own. */
export function hasOwnBackgrounds(list: readonly BackgroundEntry[]): boolean {
  return list.some((b) => !isBuiltinBackground(b));
}

/** The id chosen after a delete: unchanged unless the chosen one went, then the list's first. */
export function idAfterRemoval(removedId: string, currentId: string, answer: readonly BackgroundEntry[]): string | null {
  if (removedId !== currentId) return null;
  return answer.length > 0 ? answer[0].id : "";
}
