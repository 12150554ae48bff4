import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import {
  CircleArrowDown,
  CircleCheck,
  FolderOpen,
  HardDrive,
  LoaderCircle,
  RefreshCw,
  SlidersVertical,
  User,
  X,
  type LucideIcon,
} from "lucide-react";
import { APP_VERSION } from "../appVersion";
import { CommandBridge, errorText, inOwnTask } from "../bridge";
import {
  DEFAULT_TOTAL_MEMORY_MB,
  diskBadge,
  hasCustomGameDir,
  MEMORY_MIN_MB,
  MEMORY_STEP_MB,
  memoryGbText,
  memorySliderMax,
  mergeSettings,
  migrationQuestion,
  RESOLUTIONS,
  resolutionPatch,
  resolutionValue,
  totalGb,
  usableTotalMemory,
  type SettingsSection,
} from "../settingsForm";
import type { Settings, UpdateStatus } from "../types";
import { useEscape } from "./useEscape";

const SECTIONS: { id: SettingsSection; label: string; icon: LucideIcon; heading: string }[] = [
  { id: "game", label: "Игра и память", icon: SlidersVertical, heading: "Игра и память" },
  { id: "files", label: "Папка и диск", icon: HardDrive, heading: "Папка игры и диск" },
  { id: "account", label: "Аккаунт", icon: User, heading: "Аккаунт" },
  { id: "updates", label: "Обновления", icon: RefreshCw, heading: "Обновления лаунчера" },
];

function ignore() {}

/** The page's message box: the shell's native one, returning at once. */
function messageBox(text: string) {
  try {
    window.alert(text);
  } catch {
    // No dialog service: nothing to show it with.
  }
}

/** The page's question: the shell's native OK/Cancel dialog, awaited. Anything but OK is Cancel. */
async function ask(text: string): Promise<boolean> {
  try {
    return (await inOwnTask(Promise.resolve(window.confirm(text) as boolean | Promise<boolean>))) === true;
  } catch {
    return false;
  }
}

export interface SettingsOverlayProps {
  settings: Settings;
  onChange: (patch: Partial<Settings>) => void;
  onClose: () => void;
}

function Switch({ on, onToggle }: { on: boolean; onToggle: () => void }) {
  return (
    <button type="button" role="switch" aria-checked={on} className={`st-switch${on ? " on" : ""}`} onClick={onToggle}>
      <i />
    </button>
  );
}

export function SettingsOverlay({ settings, onChange, onClose }: SettingsOverlayProps) {
  // Taken once at opening; every change is merged in before the back end answers.
  const [working, setWorking] = useState<Settings>(() => ({ ...settings }));
  const [shownDir, setShownDir] = useState("");
  const [freeGb, setFreeGb] = useState<number | null>(null);
  const [totalMb, setTotalMb] = useState(DEFAULT_TOTAL_MEMORY_MB);
  const [version, setVersion] = useState(APP_VERSION);
  const [section, setSection] = useState<SettingsSection>("game");
  const shownDirRef = useRef("");
  useEscape(onClose);

  const change = useCallback(
    (patch: Partial<Settings>) => {
      setWorking((w) => mergeSettings(w, patch));
      onChange(patch);
    },
    [onChange],
  );

  const refreshFolder = useCallback(
    () =>
      CommandBridge.app
        .getGameDir()
        .then((dir) => {
          if (typeof dir !== "string") return;
          shownDirRef.current = dir;
          setShownDir(dir);
          return CommandBridge.app.getDiskFree(dir).then((free) => {
            setFreeGb(typeof free === "number" && Number.isFinite(free) ? free : null);
          });
        })
        .catch(ignore),
    [],
  );

  useEffect(() => {
    refreshFolder();
    CommandBridge.app.getSystemMemory().then((mb) => {
      const total = usableTotalMemory(mb);
      if (total !== null) setTotalMb(total);
    }, ignore);
    CommandBridge.app.version().then((v) => {
      if (typeof v === "string" && v !== "") setVersion(v);
    }, ignore);
  }, [working.gameDir, refreshFolder]);

  const browse = async () => {
    let picked: string | null;
    try {
      picked = await CommandBridge.app.pickGameDir();
    } catch (reason) {
      messageBox("Ошибка при выборе папки: " + errorText(reason));
      return;
    }
    if (typeof picked !== "string") return;
    const old = shownDirRef.current;
    if (picked !== old && (await ask(migrationQuestion(old, picked)))) {
      try {
        await CommandBridge.app.migrateGameDir(old, picked);
      } catch (reason) {
        messageBox("Ошибка переноса файлов: " + errorText(reason));
      }
    }
    change({ gameDir: picked });
    await refreshFolder();
  };

  const resetDir = () => {
    CommandBridge.app.resetGameDir().then(() => {
      change({ gameDir: null });
      return refreshFolder();
    }, ignore);
  };

  const current = SECTIONS.find((s) => s.id === section) ?? SECTIONS[0];
  const nickname = working.nickname ? working.nickname : "—";

  let content: ReactNode;
  if (section === "game") {
    content = (
      <div className="st-group">
        <div className="st-field">
          <div className="st-field-top">
            <span>Память JVM</span>
            <b>
              {memoryGbText(working.memoryMb)} ГБ <small>из {totalGb(totalMb)} ГБ ОЗУ</small>
            </b>
          </div>
          <input type="range" className="st-range" min={MEMORY_MIN_MB} max={memorySliderMax(totalMb)}
            step={MEMORY_STEP_MB} value={working.memoryMb}
            onChange={(e) => change({ memoryMb: Number(e.currentTarget.value) })} />
        </div>
        <label className="st-field">
          <div className="st-field-top">
            <span>Разрешение окна</span>
          </div>
          <select className="st-input" value={resolutionValue(working.resolutionW, working.resolutionH)}
            onChange={(e) => change(resolutionPatch(e.currentTarget.value))}>
            {RESOLUTIONS.map((r) => (
              <option key={r.value} value={r.value}>{r.label}</option>
            ))}
          </select>
        </label>
        <div className="st-row">
          <span>Запускать в полноэкранном режиме</span>
          <Switch on={working.fullscreen === true} onToggle={() => change({ fullscreen: !working.fullscreen })} />
        </div>
        <div className="st-row">
          <span>Сворачивать лаунчер при запуске игры</span>
          <Switch on={working.closeOnPlay === true} onToggle={() => change({ closeOnPlay: !working.closeOnPlay })} />
        </div>
      </div>
    );
  } else if (section === "files") {
    const disk = diskBadge(freeGb);
    content = (
      <div className="st-group">
        <div className="st-field">
          <div className="st-field-top">
            <span>Расположение файлов и модов</span>
            <span className={`st-disk${disk.danger ? " danger" : ""}`}>{disk.text}</span>
          </div>
          <div className="st-inline">
            <input className="st-input mono" readOnly value={shownDir !== "" ? shownDir : "Определение…"}
              title={shownDir} />
            <button type="button" className="st-btn" onClick={() => void browse()}>Обзор…</button>
          </div>
        </div>
        <div className="st-actions">
          <button type="button" className="st-btn" onClick={() => CommandBridge.app.openGameDir().catch(ignore)}>
            <FolderOpen size={14} />
            Открыть папку в проводнике
          </button>
          {hasCustomGameDir(working.gameDir) && (
            <button type="button" className="st-btn ghost" onClick={resetDir}>Сбросить по умолчанию</button>
          )}
        </div>
      </div>
    );
  } else if (section === "account") {
    content = (
      <div className="st-group">
        <label className="st-field">
          <div className="st-field-top">
            <span>Игровой никнейм</span>
          </div>
          <input className="st-input" readOnly disabled value={nickname} />
        </label>
        <p className="st-hint">Управление скином и смена аккаунта доступны в левом нижнем углу лаунчера.</p>
      </div>
    );
  } else {
    content = (
      <div className="st-group">
        <div className="st-row">
          <span>Текущая версия лаунчера</span>
          <b className="st-mono">v{version}</b>
        </div>
        <UpdateBlock />
      </div>
    );
  }

  return (
    <div className="modal-veil" onMouseDown={onClose}>
      <div className="st-shell" role="dialog" aria-modal="true" aria-label="Настройки"
        onMouseDown={(e) => e.stopPropagation()}>
        <aside className="st-side">
          <div>
            <div className="st-side-title">Настройки</div>
            <nav className="st-nav">
              {SECTIONS.map((s) => (
                <button type="button" key={s.id} data-section={s.id}
                  className={`st-nav-item${s.id === section ? " active" : ""}`} onClick={() => setSection(s.id)}>
                  <s.icon size={15} strokeWidth={1.8} />
                  {s.label}
                </button>
              ))}
            </nav>
          </div>
          <div className="st-side-foot">v{version} · {nickname}</div>
        </aside>
        <div className="st-main">
          <div className="st-head">
            <h2>{current.heading}</h2>
            <button type="button" className="st-close" aria-label="Закрыть" onClick={onClose}>
              <X size={15} strokeWidth={1.8} />
            </button>
          </div>
          <div className="st-content">{content}</div>
        </div>
      </div>
    </div>
  );
}

type UpdatePhase = "idle" | "checking" | "uptodate" | "available" | "installing" | "error";

// Lives only while its section is shown: leaving the section forgets the phase.
function UpdateBlock() {
  const [phase, setPhase] = useState<UpdatePhase>("idle");
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [error, setError] = useState("");

  const check = () => {
    setPhase("checking");
    CommandBridge.app.updateCheck().then(
      (s) => {
        setStatus(s ?? null);
        setPhase(s && s.available === true ? "available" : "uptodate");
      },
      (reason) => {
        setError(errorText(reason));
        setPhase("error");
      },
    );
  };

  const install = () => {
    setPhase("installing");
    // On success the program replaces itself; only a failure answers.
    CommandBridge.app.updateInstall().catch((reason) => {
      setError(errorText(reason));
      setPhase("error");
    });
  };

  let body: ReactNode = null;
  if (phase === "idle") {
    body = <button type="button" className="st-btn primary" onClick={check}>Проверить обновления</button>;
  } else if (phase === "checking" || phase === "installing") {
    body = (
      <span className="update-status">
        <LoaderCircle size={14} className="spin" />
        {phase === "checking" ? " Проверяю…" : " Устанавливаю…"}
      </span>
    );
  } else if (phase === "uptodate") {
    body = (
      <span className="update-status ok">
        <CircleCheck size={14} /> У вас последняя версия
      </span>
    );
  } else if (phase === "available") {
    const info = status ? status.info : null;
    body = info ? (
      <div className="update-available">
        <span className="update-status">
          <CircleArrowDown size={14} /> Доступна версия {info.version}
        </span>
        {typeof info.notes === "string" && info.notes !== "" && <p className="st-hint">{info.notes}</p>}
        <button type="button" className="st-btn primary" onClick={install}>Обновить</button>
      </div>
    ) : null;
  } else {
    body = <span className="update-status err">{error}</span>;
  }
  return <div className="st-update">{body}</div>;
}
