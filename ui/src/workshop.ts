// The workshop's catalogue rules, its theme editor's draft and what the page sends.
import type { Palette, UserTheme, WorkshopItem } from "./types";

export type WorkshopTab = "browse" | "mine" | "editor";

export const ALL_CATEGORIES = "Все";
export const OTHER_CATEGORY = "Прочее";
export const DEFAULT_DRAFT_CATEGORY = "Тёмные";
export const ANONYMOUS_AUTHOR = "Игрок";

export const WORKSHOP_CATEGORIES: readonly string[] = [ALL_CATEGORIES, "Тёмные", "Неон", "Природа", "Ретро", OTHER_CATEGORY];
/** The categories a theme can be filed under ("Все" is only a filter). */
export const EDITOR_CATEGORIES: readonly string[] = WORKSHOP_CATEGORIES.filter((c) => c !== ALL_CATEGORIES);

export type ColorKey = keyof Palette;

/** The colour grid, in its own order: these eleven, then the soft accent. */
export const WORKSHOP_COLOR_FIELDS: readonly { key: ColorKey; label: string }[] = [
  { key: "bg", label: "Фон окна" },
  { key: "panel", label: "Панель" },
  { key: "panel2", label: "Панель 2" },
  { key: "line", label: "Линия" },
  { key: "line2", label: "Линия 2" },
  { key: "line3", label: "Линия 3" },
  { key: "chip", label: "Чипы" },
  { key: "chipHover", label: "Чипы (hover)" },
  { key: "accent", label: "Акцент" },
  { key: "accentHover", label: "Акцент (hover)" },
  { key: "cyan", label: "Доп. цвет" },
];
export const SOFT_ACCENT_FIELD: { key: ColorKey; label: string } = { key: "accentSoft", label: "Акцент (мягкий)" };

export const NEW_THEME_TEMPLATE: Readonly<UserTheme> = Object.freeze({
  name: "Моя тема",
  author: "",
  bgId: null,
  bg: "#0a0c0f",
  panel: "#0d1116",
  panel2: "#10141a",
  line: "#1b2128",
  line2: "#232a31",
  line3: "#2c343d",
  chip: "#14181d",
  chipHover: "#1a2026",
  accent: "#2f6fed",
  accentHover: "#3b82f6",
  accentSoft: "rgba(47, 111, 237, 0.14)",
  cyan: "#35b6d9",
});

/** A theme as the page keeps it: the record plus the category the page files it under. */
export type CategorizedTheme = UserTheme & { category?: string };

const HEX6 = /^#[0-9a-fA-F]{6}$/;

/** A colour picker's value: the colour when it is "#" and six hex digits, else black. */
export function pickerColor(text: string | null | undefined): string {
  if (typeof text !== "string") return "#000000";
  // Trimmed: a colour input turns any text with blanks around it into black.
  const t = text.trim();
  return HEX6.test(t) ? t : "#000000";
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

/** A work's category: its theme's non-empty `category`, else "Прочее". */
export function workCategory(item: WorkshopItem): string {
  const theme = item && (item.theme as CategorizedTheme | null);
  const category = theme ? text(theme.category) : "";
  return category !== "" ? category : OTHER_CATEGORY;
}

/** The catalogue's cards: search in title or author (any case), then the category chip. */
export function browseItems(items: readonly WorkshopItem[], query: string, category: string): WorkshopItem[] {
  const q = query.toLowerCase();
  return items.filter((item) => {
    const found = text(item.title).toLowerCase().includes(q) || text(item.author).toLowerCase().includes(q);
    return found && (category === ALL_CATEGORIES || workCategory(item) === category);
  });
}

/** The player's own works: the author equal to the nickname, case counting. */
export function mineItems(items: readonly WorkshopItem[], nickname: string): WorkshopItem[] {
  return items.filter((item) => item.author === nickname);
}

/** The editor's starting category: the page's copy of the theme may still carry one. */
export function initialDraftCategory(current: UserTheme | null | undefined): string {
  const category = current ? text((current as CategorizedTheme).category) : "";
  return category !== "" ? category : DEFAULT_DRAFT_CATEGORY;
}

/** The editor's starting theme: the current one, or the template, signed by the player. */
export function initialDraft(current: UserTheme | null | undefined, nickname: string): UserTheme {
  const base: UserTheme = current ? { ...current } : { ...NEW_THEME_TEMPLATE };
  // The category travels beside the draft, not inside it.
  delete (base as CategorizedTheme).category;
  return { ...base, author: nickname };
}

/** The fifteen members of a theme, in record order, plus the category. */
export function buildTheme(draft: UserTheme, category: string): CategorizedTheme {
  return {
    name: draft.name,
    author: draft.author,
    bgId: draft.bgId ?? null,
    bg: draft.bg,
    panel: draft.panel,
    panel2: draft.panel2,
    line: draft.line,
    line2: draft.line2,
    line3: draft.line3,
    chip: draft.chip,
    chipHover: draft.chipHover,
    accent: draft.accent,
    accentHover: draft.accentHover,
    accentSoft: draft.accentSoft,
    cyan: draft.cyan,
    category,
  };
}

const THEME_MEMBERS: readonly (keyof UserTheme)[] = [
  "name", "author", "bgId", "bg", "panel", "panel2", "line", "line2", "line3", "chip", "chipHover", "accent",
  "accentHover", "accentSoft", "cyan",
];

/**
 * The theme the page keeps after reading the settings again: the stored one, except that the
 * page's own copy (which still carries the category it was filed under) stays while the stored
 * theme is the same, member for member.
 */
export function themeAfterReload(pageCopy: UserTheme | null, stored: UserTheme | null): UserTheme | null {
  if (!pageCopy || !stored) return stored;
  const same = THEME_MEMBERS.every((k) => (pageCopy[k] ?? null) === (stored[k] ?? null));
  return same ? pageCopy : stored;
}

export function authorName(nickname: string): string {
  return nickname !== "" ? nickname : ANONYMOUS_AUTHOR;
}

export function buildPublishItem(draft: UserTheme, category: string, nickname: string): WorkshopItem {
  return {
    id: "",
    title: draft.name,
    author: authorName(nickname),
    description: "Пользовательская тема",
    theme: buildTheme(draft, category),
    preview: null,
    likes: 0,
    downloads: 0,
    created: 0,
    installed: false,
    liked: false,
  };
}

export const installedText = (title: string) => `«${title}» установлена`;
export const publishedText = (title: string) => `«${title}» опубликована`;
export const APPLIED_TEXT = "Тема применена локально";
export const RESET_TEXT = "Сброшено";
