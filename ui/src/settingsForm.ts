// The numbers, texts and patches of the settings overlay.
import type { Settings } from "./types";

export const DEFAULT_TOTAL_MEMORY_MB = 16384;
export const MEMORY_MIN_MB = 2048;
export const MEMORY_STEP_MB = 512;
/** Below this many free gigabytes the disk badge turns red. */
export const LOW_DISK_GB = 4;

export type SettingsSection = "game" | "files" | "account" | "updates";

export const RESOLUTIONS: readonly { value: string; label: string }[] = [
  { value: "1280x720", label: "1280 × 720" },
  { value: "1600x900", label: "1600 × 900" },
  { value: "1920x1080", label: "1920 × 1080" },
  { value: "2560x1440", label: "2560 × 1440" },
];

function wholeNonNegative(n: unknown): number {
  return typeof n === "number" && Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
}

/** round(a / b) for non-negative integers, halves up, without float surprises. */
function roundHalfUp(a: number, b: number): number {
  const q = Math.floor(a / b);
  const r = a - q * b;
  return 2 * r >= b ? q + 1 : q;
}

/** The total memory the overlay works with: a positive answer, else the default. */
export function usableTotalMemory(answer: unknown): number | null {
  return typeof answer === "number" && Number.isFinite(answer) && answer > 0 ? answer : null;
}

/** "6.0", "2.5": the stored memory in GiB with exactly one decimal digit. */
export function memoryGbText(memoryMb: number): string {
  const tenths = roundHalfUp(wholeNonNegative(memoryMb) * 10, 1024);
  return `${Math.floor(tenths / 10)}.${tenths % 10}`;
}

/** The machine's memory in whole GiB, halves up: 16000 MiB reads 16, 32000 reads 31. */
export function totalGb(totalMb: number): number {
  return roundHalfUp(wholeNonNegative(totalMb), 1024);
}

/** The slider's top: at least 16 GiB, else the machine's memory in whole GiB. */
export function memorySliderMax(totalMb: number): number {
  return Math.max(DEFAULT_TOTAL_MEMORY_MB, Math.floor(wholeNonNegative(totalMb) / 1024) * 1024);
}

/** The entry shown for a stored resolution; one that is none of them shows the first. */
export function resolutionValue(w: number, h: number): string {
  const value = `${w}x${h}`;
  return RESOLUTIONS.some((r) => r.value === value) ? value : RESOLUTIONS[0].value;
}

export function resolutionPatch(value: string): Partial<Settings> {
  const [w, h] = value.split("x");
  return { resolutionW: Number(w), resolutionH: Number(h) };
}

export function diskBadge(freeGb: number | null): { text: string; danger: boolean } {
  if (typeof freeGb !== "number" || !Number.isFinite(freeGb)) return { text: "Диск доступен", danger: false };
  return { text: `Свободно: ${freeGb} ГБ`, danger: freeGb < LOW_DISK_GB };
}

export function migrationQuestion(from: string, to: string): string {
  return [
    "Перенести установленные файлы и моды в новую папку?",
    "",
    `Откуда: ${from}`,
    `Куда: ${to}`,
    "",
    "Нажмите \"ОК\" для копирования файлов (без повторной загрузки), или \"Отмена\" для чистой установки.",
  ].join("\n");
}

/** The working copy after a change: the patch's members laid over it. */
export function mergeSettings(working: Settings, patch: Partial<Settings>): Settings {
  return { ...working, ...patch };
}

export function hasCustomGameDir(gameDir: string | null | undefined): boolean {
  return typeof gameDir === "string" && gameDir !== "";
}
