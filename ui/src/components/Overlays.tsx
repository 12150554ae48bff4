import type { OverlayName, Settings, SkinImage, UserTheme } from "../types";

// Everything the root hands its overlays. At most one is open at a time, and only the
// overlay itself closes it (through onClose).
export interface OverlayHostProps {
  open: OverlayName | null;
  signedIn: boolean;
  settings: Settings;
  skin: SkinImage | null;
  authNick: string | null;
  onSettingsChange: (patch: Partial<Settings>) => void;
  onSkinChange: (skin: SkinImage) => void;
  onBackgroundApply: (id: string) => void;
  onBackgroundsClose: () => void;
  onThemeApply: (theme: UserTheme) => void;
  onThemeReset: () => void;
  onClose: () => void;
}

// The profile and skin, settings, backgrounds and workshop overlays are mounted here, each
// under its name ("skin" and "workshop" only while an account is signed in). None exists yet,
// so an open overlay draws nothing.
export function OverlayHost(_props: OverlayHostProps) {
  return null;
}
