import { Image, Settings } from "lucide-react";
import { progressDetail, progressPercent } from "../format";
import type { PlayState, ProgressPayload } from "../types";

export interface PlayBarProps {
  state: PlayState;
  progress: ProgressPayload | null;
  onPlay: () => void;
  onSettings: () => void;
  onBackgrounds: () => void;
  onWorkshop?: () => void;
}

const LABELS: Record<PlayState, string> = { idle: "ИГРАТЬ", working: "ЗАГРУЗКА…", running: "В ИГРЕ" };

export function PlayBar({ state, progress, onPlay, onSettings, onBackgrounds }: PlayBarProps) {
  const showProgress = state === "working" && progress !== null;
  const percent = showProgress ? progressPercent(progress.done, progress.total) : 0;
  const look = state === "working" ? " busy" : state === "running" ? " live" : "";
  return (
    <div className="playbar">
      <div className="playbar-actions">
        {showProgress && (
          <div className="progress-wrap">
            <div className="progress-text">
              <span>{progress.stage}</span>
              <span>{progressDetail(progress)}</span>
            </div>
            <div className="progress-bar">
              <i style={{ width: `${percent}%` }} />
            </div>
          </div>
        )}
        <button className="icon-btn" title="Сменить фон" onClick={onBackgrounds}>
          <Image size={18} strokeWidth={1.7} />
        </button>
        <button className="icon-btn" title="Настройки" onClick={onSettings}>
          <Settings size={18} strokeWidth={1.7} />
        </button>
        <button className={`play-btn${look}`} disabled={state !== "idle"} onClick={onPlay}>
          {LABELS[state]}
        </button>
      </div>
    </div>
  );
}
