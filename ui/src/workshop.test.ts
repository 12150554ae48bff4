import { describe, expect, it } from "vitest";
import type { UserTheme, WorkshopItem } from "./types";
import {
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
  SOFT_ACCENT_FIELD,
  themeAfterReload,
  workCategory,
  WORKSHOP_CATEGORIES,
  WORKSHOP_COLOR_FIELDS,
} from "./workshop";

const THEME_KEYS = ["name", "author", "bgId", "bg", "panel", "panel2", "line", "line2", "line3", "chip", "chipHover",
  "accent", "accentHover", "accentSoft", "cyan"];

function work(id: string, title: string, author: string, category?: string): WorkshopItem {
  const theme = { ...NEW_THEME_TEMPLATE, ...(category === undefined ? {} : { category }) } as UserTheme;
  return { id, title, author, description: "", theme, preview: null, likes: 0, downloads: 0, created: 0,
    installed: false, liked: false };
}

const ITEMS = [
  work("w-1", "Неоновая ночь", "Tester", "Неон"),
  work("w-2", "Лес", "Другой", "Природа"),
  work("w-3", "Old school", "ТЕСТЕР"),
  work("w-4", "Пустая", "tester", ""),
];

describe("colour pickers", () => {
  it.each([
    ["#a1B2c3", "#a1B2c3"],
    ["  #a1b2c3 ", "#a1b2c3"], // a colour input would show blanks around it as black
    ["#abc", "#000000"],
    ["#a1b2c3d4", "#000000"],
    ["rgba(47, 111, 237, 0.14)", "#000000"],
    ["", "#000000"],
    [null, "#000000"],
  ])("%j shows %s", (text, value) => {
    expect(pickerColor(text)).toBe(value);
  });

  it("grid holds the eleven fields and then the soft accent", () => {
    const keys = [...WORKSHOP_COLOR_FIELDS, SOFT_ACCENT_FIELD].map((f) => f.key);
    expect(keys).toEqual(["bg", "panel", "panel2", "line", "line2", "line3", "chip", "chipHover", "accent",
      "accentHover", "cyan", "accentSoft"]);
    expect(SOFT_ACCENT_FIELD.label).toBe("Акцент (мягкий)");
  });
});

describe("catalogue", () => {
  it("categories: Все is only a filter", () => {
    expect(WORKSHOP_CATEGORIES).toEqual(["Все", "Тёмные", "Неон", "Природа", "Ретро", "Прочее"]);
    expect(EDITOR_CATEGORIES).toEqual(["Тёмные", "Неон", "Природа", "Ретро", "Прочее"]);
  });

  it.each([
    [ITEMS[0], "Неон"],
    [ITEMS[2], "Прочее"], // no category
    [ITEMS[3], "Прочее"], // empty category
  ])("a work's category", (item, category) => {
    expect(workCategory(item)).toBe(category);
  });

  it.each([
    ["", "Все", ["w-1", "w-2", "w-3", "w-4"]],
    ["тестер", "Все", ["w-3"]], // Cyrillic, any case, found in the author
    ["TESTER", "Все", ["w-1", "w-4"]],
    ["НОЧЬ", "Все", ["w-1"]],
    ["", "Прочее", ["w-3", "w-4"]],
    ["", "Ретро", []],
    ["tester", "Неон", ["w-1"]],
  ])("query %j in %s", (query, category, ids) => {
    expect(browseItems(ITEMS, query, category).map((i) => i.id)).toEqual(ids);
  });

  it("own works: exact author, case counts, nothing else applies", () => {
    expect(mineItems(ITEMS, "Tester").map((i) => i.id)).toEqual(["w-1"]);
    expect(mineItems([...ITEMS, work("w-5", "x", "")], "").map((i) => i.id)).toEqual(["w-5"]);
  });
});

describe("editor draft", () => {
  it("starts from the template signed by the player", () => {
    const d = initialDraft(null, "Tester");
    expect(d).toEqual({ ...NEW_THEME_TEMPLATE, author: "Tester" });
    expect(initialDraftCategory(null)).toBe("Тёмные");
  });

  it("starts from the current theme, its category kept beside it", () => {
    const current = { ...NEW_THEME_TEMPLATE, name: "Моя", author: "Кто-то", category: "Неон" } as UserTheme;
    const d = initialDraft(current, "Tester");
    expect(d.name).toBe("Моя");
    expect(d.author).toBe("Tester");
    expect("category" in d).toBe(false);
    expect(initialDraftCategory(current)).toBe("Неон");
    expect(initialDraftCategory({ ...current, category: "" } as UserTheme)).toBe("Тёмные");
  });

  it("the sent theme is the fifteen members in order plus the category", () => {
    const t = buildTheme({ ...NEW_THEME_TEMPLATE, bgId: "u:a.png" }, "Ретро");
    expect(Object.keys(t)).toEqual([...THEME_KEYS, "category"]);
    expect(t.category).toBe("Ретро");
    expect(t.bgId).toBe("u:a.png");
  });

  it("the published item", () => {
    const draft = { ...NEW_THEME_TEMPLATE, name: "", author: "" };
    const item = buildPublishItem(draft, "Неон", "");
    expect(item).toEqual({
      id: "", title: "", author: "Игрок", description: "Пользовательская тема",
      theme: { ...draft, category: "Неон" }, preview: null, likes: 0, downloads: 0, created: 0,
      installed: false, liked: false,
    });
    expect(Object.keys(item)).toEqual(["id", "title", "author", "description", "theme", "preview", "likes",
      "downloads", "created", "installed", "liked"]);
    expect(buildPublishItem(draft, "Неон", "Tester").author).toBe("Tester");
  });

  it("status texts", () => {
    expect(installedText("Лес")).toBe("«Лес» установлена");
    expect(publishedText("Лес")).toBe("«Лес» опубликована");
  });
});

describe("settings read again", () => {
  const applied = { ...NEW_THEME_TEMPLATE, bgId: "u:a.png", category: "Неон" } as UserTheme;
  const stored = { ...NEW_THEME_TEMPLATE, bgId: "u:a.png" };
  it.each([
    ["the same theme keeps the page's copy with its category", applied, stored, applied],
    ["another theme replaces it", applied, { ...stored, accent: "#ffffff" }, { ...stored, accent: "#ffffff" }],
    ["another background replaces it", applied, { ...stored, bgId: null }, { ...stored, bgId: null }],
    ["no stored theme clears it", applied, null, null],
    ["a stored theme and no copy", null, stored, stored],
  ])("%s", (_what, page, fromStore, expected) => {
    expect(themeAfterReload(page as UserTheme | null, fromStore as UserTheme | null)).toEqual(expected);
  });
});
