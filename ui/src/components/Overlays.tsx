import type { OverlayName, Settings, SkinImage, UserTheme } from "../types";
import { BackgroundsDock } from "./BackgroundsDock";
import { SettingsOverlay } from "./SettingsOverlay";
import { SkinOverlay } from "./SkinOverlay";
import { WorkshopOverlay } from "./WorkshopOverlay";

// Everything the root hands its overlays. At most one is open at a time, and only the
// overlay itself closes it (through onClose).
export interface OverlayHostProps {
  open: OverlayName | null;
  signedIn: boolean;
  settings: Settings;
  skin: SkinImage | null;
  authNick: string | null;
  onSettingsChange: (patch: Partial<Settings>) => void;
  onSkinChange: (skin: SkinImage | null) => void;
  onBackgroundApply: (id: string) => void;
  onBackgroundsClose: () => void;
  onThemeApply: (theme: UserTheme) => void;
  onThemeReset: () => void;
  /** A workshop action changed more of the stored settings than the theme. */
  onStoredSettingsChange?: () => void;
  /** Replaces the open overlay by the workshop (offered from the backgrounds dock). */
  onOpenWorkshop?: () => void;
  onClose: () => void;
}

// "skin" and "workshop" exist only while an account is signed in; "settings" and
// "backgrounds" in either view.
export function OverlayHost(props: OverlayHostProps) {
  const { open, signedIn, settings } = props;
  switch (open) {
    case "settings":
      return <SettingsOverlay settings={settings} onChange={props.onSettingsChange} onClose={props.onClose} />;
    case "backgrounds":
      return (
        <BackgroundsDock currentId={settings.backgroundId} onApply={props.onBackgroundApply}
          onClose={props.onBackgroundsClose} onWorkshop={signedIn ? props.onOpenWorkshop : undefined} />
      );
    case "skin":
      return signedIn ? (
        <SkinOverlay skin={props.skin} nickname={settings.nickname ?? ""} authNick={props.authNick}
          onChange={props.onSkinChange} onClose={props.onClose} />
      ) : null;
    case "workshop":
      return signedIn ? (
        <WorkshopOverlay current={settings.userTheme ?? null} nickname={props.authNick ?? ""}
          onApply={props.onThemeApply} onReset={props.onThemeReset}
          onStoredSettingsChange={props.onStoredSettingsChange} onClose={props.onClose} />
      ) : null;
    default:
      return null;
  }
}
