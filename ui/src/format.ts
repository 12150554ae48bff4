import type { ProgressPayload } from "./types";

// Number texts of the play bar and the hero. Every rounding takes the exact quotient to the
// nearest value with halves going up, so it is done on integers rather than on floats.

const KIB = 1024;
const MIB = 1024 * 1024;
const GIB = 1024 * 1024 * 1024;
/** Downloads above this many bytes also show their sizes. */
export const SIZE_SHOWN_ABOVE = 16 * MIB;

/** round(a / b) with halves up, for non-negative integers a and positive integers b. */
function roundDiv(a: number, b: number): number {
  let q = Math.floor(a / b);
  let r = a - q * b;
  // The float quotient can be one off near a boundary; the remainder puts it right.
  if (r < 0) {
    q -= 1;
    r += b;
  } else if (r >= b) {
    q += 1;
    r -= b;
  }
  return 2 * r >= b ? q + 1 : q;
}

function whole(n: number | undefined | null): number {
  return typeof n === "number" && Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
}

/** A fixed-point text of `units / 10^decimals`. */
function fixed(units: number, decimals: number): string {
  if (decimals === 0) return String(units);
  const scale = 10 ** decimals;
  const int = Math.floor(units / scale);
  return `${int}.${String(units - int * scale).padStart(decimals, "0")}`;
}

export function formatBytes(value: number): string {
  const n = whole(value);
  // The unit is chosen before rounding: 2^30 − 1 bytes read "1024.0 МБ".
  if (n >= GIB) return `${fixed(roundDiv(n * 100, GIB), 2)} ГБ`;
  if (n >= MIB) return `${fixed(roundDiv(n * 10, MIB), 1)} МБ`;
  if (n >= KIB) return `${roundDiv(n, KIB)} КБ`;
  return `${n} Б`;
}

export function formatSpeed(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/с`;
}

export function progressPercent(done: number | undefined | null, total: number | undefined | null): number {
  const d = whole(done);
  const t = whole(total);
  if (t === 0) return 0;
  return Math.min(100, roundDiv(d * 100, t));
}

/** The right-hand text of the progress line: percentage, then speed, then sizes of big downloads. */
export function progressDetail(p: ProgressPayload): string {
  const done = whole(p.done);
  const total = whole(p.total);
  const speed = whole(p.speed);
  let text = `${progressPercent(done, total)}%`;
  if (speed > 0) text += ` · ${formatSpeed(speed)}`;
  if (total > SIZE_SHOWN_ABOVE) text += ` · ${formatBytes(done)} / ${formatBytes(total)}`;
  return text;
}

/** Memory in whole GiB for the hero, halves up ("2560" MiB reads 3). */
export function memoryGb(memoryMb: number): number {
  return roundDiv(whole(memoryMb), 1024);
}
