// Turning a picked or dropped file into the skin picture the launcher sends: always a PNG of
// 64 × 64 or 64 × 32, whatever the size of the file's picture.

export const SKIN_REFUSED_TEXT = "Нужен PNG-скин (64×64, 64×32, 128×128, 128×64 и т.д.)";

export type SkinModel = "classic" | "slim";

/** The model the overlay starts with: slim only for a known slim skin. */
export function initialSkinModel(skin: { model: string } | null | undefined): SkinModel {
  return skin && skin.model === "slim" ? "slim" : "classic";
}

/** The size the picture is sent at, or null when its size is not a skin's. */
export function skinTargetSize(width: number, height: number): { width: number; height: number } | null {
  if (!Number.isInteger(width) || !Number.isInteger(height) || width <= 0 || width % 64 !== 0) return null;
  if (height === width) return { width: 64, height: 64 };
  if (height * 2 === width) return { width: 64, height: 32 };
  return null;
}

/** The preview canvas is 1.3 times as high as it is wide, rounded halves up. */
export function previewHeight(size: number): number {
  // Tenths are exact in binary only after scaling to whole numbers.
  return Math.round((size * 13) / 10);
}

function loadPicture(file: Blob): Promise<HTMLImageElement | null> {
  const url = URL.createObjectURL(file);
  return new Promise<HTMLImageElement | null>((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => resolve(null);
    img.src = url;
  }).finally(() => URL.revokeObjectURL(url));
}

export type SkinFileResult = { kind: "ok"; dataUrl: string } | { kind: "refused" } | { kind: "skip" };

/**
 * Reads the file as a picture and redraws it at the standard size with nearest-pixel scaling.
 * "skip" when the page cannot draw (no 2D context): nothing is said, nothing is sent.
 */
export async function skinFileToDataUrl(file: Blob): Promise<SkinFileResult> {
  const img = await loadPicture(file);
  if (!img) return { kind: "refused" };
  const size = skinTargetSize(img.naturalWidth, img.naturalHeight);
  if (!size) return { kind: "refused" };
  const canvas = document.createElement("canvas");
  canvas.width = size.width;
  canvas.height = size.height;
  const ctx = canvas.getContext("2d");
  if (!ctx) return { kind: "skip" };
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(img, 0, 0, size.width, size.height);
  return { kind: "ok", dataUrl: canvas.toDataURL("image/png") };
}
