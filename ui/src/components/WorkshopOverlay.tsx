import { useEffect, useState, type CSSProperties } from "react";
import { motion } from "framer-motion";
import { Download, Heart, ImagePlus, Plus, Search, Trash2, WandSparkles, type LucideIcon } from "lucide-react";
import { CommandBridge, errorText } from "../bridge";
import type { BackgroundEntry, UserTheme, WorkshopItem } from "../types";
import {
  ALL_CATEGORIES,
  APPLIED_TEXT,
  authorName,
  browseItems,
  buildPublishItem,
  buildTheme,
  EDITOR_CATEGORIES,
  initialDraft,
  initialDraftCategory,
  installedText,
  mineItems,
  NEW_THEME_TEMPLATE,
  pickerColor,
  publishedText,
  RESET_TEXT,
  SOFT_ACCENT_FIELD,
  WORKSHOP_CATEGORIES,
  WORKSHOP_COLOR_FIELDS,
  type WorkshopTab,
} from "../workshop";
import { BackgroundMedia } from "./BackgroundMedia";
import { useThumbnailUrl } from "./BackgroundsDock";
import { ModalFrame } from "./ModalFrame";

export interface WorkshopOverlayProps {
  current: UserTheme | null;
  nickname: string;
  onApply: (theme: UserTheme) => void;
  onReset: () => void;
  /** The stored settings changed beyond the theme (the chosen background): read them again. */
  onStoredSettingsChange?: () => void;
  onClose: () => void;
}

/** A status line's text, and whether it reports a failure. */
interface Status {
  text: string;
  failed: boolean;
}

const TABS: { id: WorkshopTab; icon: LucideIcon; label: string }[] = [
  { id: "browse", icon: Download, label: " Обзор" },
  { id: "mine", icon: Heart, label: " Мои работы" },
  { id: "editor", icon: WandSparkles, label: " Создать" },
];

const ONLINE_DOT = "#4ade80";

function ignore() {}

/** A miniature's framed box: its fill and its border. */
function box(bg: string, border: string): CSSProperties {
  return { background: bg, borderColor: border };
}

/** A work's theme, with the template standing in for a record that lacks one. */
function themeOf(item: WorkshopItem): UserTheme {
  return item.theme && typeof item.theme === "object" ? item.theme : NEW_THEME_TEMPLATE;
}

// The launcher drawn small in a work's colours, on a catalogue card.
function CardMiniature({ item }: { item: WorkshopItem }) {
  const t = themeOf(item);
  return (
    <div className="ws-mini in-card">
      <div className="ws-mini-title" style={{ background: t.panel, borderBottomColor: t.line }}>
        <i className="ws-mini-logo" style={{ background: t.accent }} />
        <span style={{ color: t.cyan }}>Velkoran</span>
        <span className="ws-mini-winbtns" style={box(t.chip, t.line2)}>— □ ×</span>
      </div>
      <div className="ws-mini-body">
        <div className="ws-mini-side" style={{ background: t.panel, borderRightColor: t.line }}>
          <i style={box(t.accentSoft, t.accent)} />
          <i style={box(t.chip, t.line2)} />
          <i style={box(t.chip, t.line2)} />
        </div>
        <div className="ws-mini-copy">
          <b>{item.title}</b>
          <span style={{ color: t.cyan }}>{item.author}</span>
        </div>
      </div>
      <div className="ws-mini-play" style={{ background: t.panel2, borderTopColor: t.line }}>
        <div className="ws-mini-meta">
          <span>Стиль лаунчера</span>
          <small style={{ color: t.line3 }}>
            {item.downloads} загрузок • <i className="ws-mini-dot" style={{ background: ONLINE_DOT }} /> {item.likes}
          </small>
        </div>
        <span className="ws-mini-pill" style={{ background: t.accent, boxShadow: `0 6px 18px ${t.accentSoft}` }}>
          ИГРАТЬ
        </span>
      </div>
    </div>
  );
}

// The editor's picture of the whole launcher in the draft's colours.
function EditorMiniature({ draft, file, picture }: { draft: UserTheme; file: string; picture: string | null }) {
  const d = draft;
  return (
    <div className="ws-preview" style={{ background: d.bg, borderColor: d.line2 }}>
      {picture !== null && <BackgroundMedia className="ws-preview-bg" file={file} url={picture} />}
      <div className="ws-mini">
        <div className="ws-mini-title" style={{ background: d.panel, borderBottomColor: d.line }}>
          <span className="ws-mini-winbtns ws-mini-boxes">
            <i style={box(d.chip, d.line2)} />
            <i style={box(d.chip, d.line2)} />
            <i style={box(d.chip, d.line2)} />
          </span>
        </div>
        <div className="ws-mini-body">
          <div className="ws-mini-side" style={{ background: d.panel, borderRightColor: d.line }}>
            <i style={box(d.accentSoft, d.accent)} />
            <i style={box(d.chip, d.line2)} />
            <i style={box(d.chip, d.line2)} />
            <span className="ws-mini-gap" />
            <i className="ws-mini-avatar" style={box(d.chip, d.line2)} />
            <i className="ws-mini-logout" style={box(d.chip, d.line2)} />
          </div>
          <div className="ws-mini-stage">
            <div className="ws-mini-play" style={{ background: d.panel2, borderTopColor: d.line }}>
              <i className="ws-mini-server" style={box(d.chip, d.line2)}>
                <i style={{ background: d.accent }} />
              </i>
              <div className="ws-mini-meta">
                <span>Create</span>
                <small style={{ color: d.line3 }}>
                  Версия 1.21.1 • <i className="ws-mini-dot" style={{ background: ONLINE_DOT }} /> Онлайн
                </small>
              </div>
              <span className="ws-mini-pill" style={{ background: d.accent, boxShadow: `0 6px 18px ${d.accentSoft}` }}>
                ИГРАТЬ
              </span>
              <span className="ws-mini-icons">
                <i style={box(d.chip, d.line2)} />
                <i style={box(d.chip, d.line2)} />
                <i style={box(d.chip, d.line2)} />
              </span>
            </div>
          </div>
        </div>
      </div>
      <div className="ws-prev-hint">Так будет выглядеть лаунчер</div>
    </div>
  );
}

function BackgroundTile({ entry, active, onPick }: { entry: BackgroundEntry; active: boolean; onPick: () => void }) {
  // Pictures reach the page as data URLs; the page loads no local files itself.
  const url = useThumbnailUrl(entry.file);
  return (
    <button type="button" className={`ws-bg-tile${active ? " active" : ""}`} data-id={entry.id} onClick={onPick}>
      {url !== null ? <BackgroundMedia file={entry.file} url={url} alt={entry.name} /> : <span className="ws-bg-ph" />}
      {active && <span className="ws-bg-check">✓</span>}
    </button>
  );
}

interface CardProps {
  item: WorkshopItem;
  mode: "browse" | "mine";
  onLike: () => void;
  onInstall: () => void;
  onUninstall: () => void;
}

function WorkCard({ item, mode, onLike, onInstall, onUninstall }: CardProps) {
  const t = themeOf(item);
  const browse = mode === "browse";
  return (
    <>
      <div className="ws-item-preview" style={{ background: t.bg }}>
        {item.preview && <img className="ws-item-picture" src={item.preview} alt="" draggable={false} />}
        <CardMiniature item={item} />
        {browse && item.installed && <span className="ws-item-badge">Установлена</span>}
      </div>
      <div className="ws-item-info">
        <b>{item.title}</b>
        <span className="ws-item-author">{item.author}</span>
        {browse ? (
          <p>{item.description}</p>
        ) : (
          <p>Загрузок: {item.downloads} · Лайков: {item.likes}</p>
        )}
      </div>
      <div className="ws-item-foot">
        {browse ? (
          <>
            <button type="button" className={`ws-like${item.liked ? " liked" : ""}`} onClick={onLike}>
              <Heart size={13} fill={item.liked ? "currentColor" : "none"} /> {item.likes}
            </button>
            <button type="button" className={`ws-install${item.installed ? " installed" : ""}`} onClick={onInstall}>
              {item.installed ? "Выбрано" : (
                <>
                  <Download size={13} /> Установить
                </>
              )}
            </button>
          </>
        ) : (
          <button type="button" className="ws-uninstall" onClick={onUninstall}>
            <Trash2 size={13} /> Удалить
          </button>
        )}
      </div>
    </>
  );
}

export function WorkshopOverlay({
  current,
  nickname,
  onApply,
  onReset,
  onStoredSettingsChange,
  onClose,
}: WorkshopOverlayProps) {
  const [tab, setTab] = useState<WorkshopTab>("browse");
  const [items, setItems] = useState<WorkshopItem[]>([]);
  const [bgList, setBgList] = useState<BackgroundEntry[]>([]);
  const [query, setQuery] = useState("");
  const [categoryFilter, setCategoryFilter] = useState(ALL_CATEGORIES);
  const [draftCategory, setDraftCategory] = useState(() => initialDraftCategory(current));
  const [draft, setDraft] = useState<UserTheme>(() => initialDraft(current, nickname));
  const [status, setStatus] = useState<Status | null>(null);
  const setStatusText = (text: string) => setStatus({ text, failed: false });
  const setFailureText = (text: string) => setStatus({ text, failed: true });

  const takeItems = (list: unknown) => {
    if (Array.isArray(list)) setItems(list as WorkshopItem[]);
  };
  const reloadItems = () => CommandBridge.workshop.list().then(takeItems, ignore);

  useEffect(() => {
    CommandBridge.workshop.list().then(takeItems, ignore);
    CommandBridge.backgrounds.list().then((l) => {
      if (Array.isArray(l)) setBgList(l);
    }, ignore);
  }, []);

  // Every action stops at the first failing command: nothing shown, nothing further sent.
  const like = (item: WorkshopItem) => CommandBridge.workshop.like(item.id).then(takeItems, ignore);

  const install = (item: WorkshopItem) =>
    CommandBridge.workshop.install(item.id).then((choice) => {
      if (choice && choice.theme) onApply(choice.theme);
      // An install may also have chosen a background (its preview or its theme's).
      onStoredSettingsChange?.();
      setStatusText(installedText(item.title));
      reloadItems();
    }, ignore);

  const uninstall = (item: WorkshopItem) =>
    CommandBridge.workshop.uninstall(item.id).then(() => {
      onReset();
      reloadItems();
    }, ignore);

  const apply = () => {
    const theme = buildTheme(draft, draftCategory);
    CommandBridge.theme.set(theme).then(() => {
      onApply(theme);
      // A theme that names a background has also made it the chosen one.
      if (typeof theme.bgId === "string") onStoredSettingsChange?.();
      setStatusText(APPLIED_TEXT);
    }, ignore);
  };

  const publish = () => {
    CommandBridge.workshop
      .publish(buildPublishItem(draft, draftCategory, nickname))
      .then((published) =>
        CommandBridge.workshop.list().then((list) => {
          takeItems(list);
          setStatusText(publishedText(published && typeof published.title === "string" ? published.title : ""));
          setTab("mine");
        }),
      )
      .catch(ignore);
  };

  const exportStyle = () => {
    CommandBridge.theme.export().catch((reason) => setFailureText(errorText(reason)));
  };

  const reset = () => {
    CommandBridge.theme.reset().then(() => {
      onReset();
      setStatusText(RESET_TEXT);
    }, ignore);
  };

  const addBackground = () => {
    CommandBridge.backgrounds
      .add()
      .then((entry) => {
        if (!entry || typeof entry !== "object") return;
        return CommandBridge.backgrounds.list().then((list) => {
          if (Array.isArray(list)) setBgList(list);
          setDraft((d) => ({ ...d, bgId: entry.id }));
        });
      })
      .catch(ignore);
  };

  // Each change is merged into the draft as it then stands, so that a change which lands between
  // two drawings (a picked background after its reply) is not undone by the next one.
  const setField = <K extends keyof UserTheme>(key: K, value: UserTheme[K]) =>
    setDraft((d) => ({ ...d, [key]: value }));

  const previewEntry = draft.bgId ? bgList.find((b) => b.id === draft.bgId) ?? null : null;
  const previewPicture = useThumbnailUrl(previewEntry ? previewEntry.file : null);
  const statusLine =
    status !== null ? <div className={`ws-status${status.failed ? " failed" : ""}`}>{status.text}</div> : null;

  let content;
  if (tab === "browse") {
    const shown = browseItems(items, query, categoryFilter);
    content = (
      <>
        <div className="ws-cats">
          {WORKSHOP_CATEGORIES.map((c) => (
            <button type="button" key={c} className={`ws-cat${c === categoryFilter ? " active" : ""}`}
              onClick={() => setCategoryFilter(c)}>
              {c}
            </button>
          ))}
          <span className="ws-count">{shown.length} работ</span>
        </div>
        <div className="ws-gallery">
          {shown.length === 0 ? (
            <div className="ws-empty">Ничего не найдено</div>
          ) : (
            shown.map((item, n) => (
              <motion.div key={item.id} className={`ws-item${item.installed ? " installed" : ""}`} data-id={item.id}
                initial={{ opacity: 0, y: 12 }} animate={{ opacity: 1, y: 0 }} transition={{ delay: n * 0.04 }}>
                <WorkCard item={item} mode="browse" onLike={() => like(item)} onInstall={() => install(item)}
                  onUninstall={ignore} />
              </motion.div>
            ))
          )}
        </div>
        {statusLine}
      </>
    );
  } else if (tab === "mine") {
    const own = mineItems(items, nickname);
    content = (
      <>
        <div className="ws-gallery">
          {own.length === 0 ? (
            <div className="ws-empty">Пока нет работ. Создай тему во вкладке «Создать» и опубликуй!</div>
          ) : (
            own.map((item) => (
              <div key={item.id} className="ws-item" data-id={item.id}>
                <WorkCard item={item} mode="mine" onLike={ignore} onInstall={ignore} onUninstall={() => uninstall(item)} />
              </div>
            ))
          )}
        </div>
        {statusLine}
      </>
    );
  } else {
    content = (
      <div className="ws-layout">
        <div className="ws-editor">
          <div className="ws-row">
            <label className="ws-field">
              <span>Название</span>
              <input value={draft.name} onChange={(e) => setField("name", e.currentTarget.value)} />
            </label>
            <label className="ws-field">
              <span>Автор</span>
              <input value={authorName(nickname)} readOnly disabled />
            </label>
          </div>
          <label className="ws-field">
            <span>Категория</span>
            <select value={draftCategory} onChange={(e) => setDraftCategory(e.currentTarget.value)}>
              {EDITOR_CATEGORIES.map((c) => (
                <option key={c} value={c}>{c}</option>
              ))}
            </select>
          </label>
          <div className="ws-bg-block">
            <div className="ws-bg-title">Фон лаунчера</div>
            <div className="ws-bg-tiles">
              <button type="button" className={`ws-bg-tile ws-bg-color${!draft.bgId ? " active" : ""}`}
                onClick={() => setField("bgId", null)}>
                <span className="ws-bg-swatch" style={{ background: draft.bg }} />
                <span className="ws-bg-label">Цвет</span>
                {!draft.bgId && <span className="ws-bg-check">✓</span>}
              </button>
              {bgList.map((b) => (
                <BackgroundTile key={b.id} entry={b} active={draft.bgId === b.id}
                  onPick={() => setField("bgId", b.id)} />
              ))}
              <button type="button" className="ws-bg-add" aria-label="Добавить фон" onClick={addBackground}>
                <ImagePlus size={16} />
              </button>
            </div>
          </div>
          <div className="ws-colors">
            {[...WORKSHOP_COLOR_FIELDS, SOFT_ACCENT_FIELD].map((f) => (
              <label key={f.key} className="ws-color">
                <input type="color" value={pickerColor(draft[f.key])}
                  onChange={(e) => setField(f.key, e.currentTarget.value)} />
                <span>{f.label}</span>
              </label>
            ))}
          </div>
        </div>
        <div className="ws-side">
          <EditorMiniature draft={draft} file={previewEntry ? previewEntry.file : ""}
            picture={previewEntry ? previewPicture : null} />
          <div className="ws-actions">
            <button type="button" className="mini-btn primary" onClick={apply}>Применить</button>
            <button type="button" className="mini-btn" onClick={publish}>
              <Plus size={13} /> Опубликовать
            </button>
            <button type="button" className="mini-btn" onClick={exportStyle}>Экспорт .vkstyle</button>
            <button type="button" className="mini-btn" onClick={reset}>Сброс</button>
          </div>
          {statusLine}
          <p className="ws-note">
            Опубликованная работа появится у всех игроков каталога Workshop. Экспорт .vkstyle — файл для передачи
            вручную.
          </p>
        </div>
      </div>
    );
  }

  return (
    <ModalFrame title="Workshop — стилистики лаунчера" xwide onClose={onClose}>
      <div className="ws-tabs">
        {TABS.map((t) => (
          <button type="button" key={t.id} data-tab={t.id} className={`ws-tab${tab === t.id ? " active" : ""}`}
            onClick={() => setTab(t.id)}>
            <t.icon size={13} />
            {t.label}
          </button>
        ))}
        {tab !== "editor" && (
          <label className="ws-search">
            <Search size={13} />
            <input placeholder="Поиск…" value={query} onChange={(e) => setQuery(e.currentTarget.value)} />
          </label>
        )}
      </div>
      {content}
    </ModalFrame>
  );
}
