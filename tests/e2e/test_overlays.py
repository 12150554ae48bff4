"""The overlays in the real program: settings, profile and skin, backgrounds dock, workshop.

Like test_page.py, each case puts its answers in place (e2e_answer), reloads the page and then
watches what the page sends (e2e_calls, with the argument objects) and draws. Several of the
commands behind these overlays are still being built, so rejected commands are part of the
cases: the overlays must show their text or ignore them, never hang.
"""
import base64
import os
import struct
import time
import unittest
import zlib

import harness
import pagecase
from harness import NO_UPDATE, SESSION

NOT_YET = "command {} is not available yet"


def png(width, height, pixel):
    """A PNG of pixel(x, y) -> (r, g, b, a)."""
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def png_size(data):
    return struct.unpack(">II", data[16:24])


def skin_pixel(x, y):
    """A plain 64 × 64 skin: face, shirt, trousers, arms, no second layer."""
    if y < 16:
        if x >= 32:
            return (0, 0, 0, 0)
        if 8 <= x < 16 and 8 <= y < 16:  # the face, with eyes
            return (40, 60, 160, 255) if y == 12 and x in (9, 10, 13, 14) else (226, 180, 140, 255)
        return (90, 60, 30, 255) if y < 8 or y < 10 else (226, 180, 140, 255)
    if y < 32:
        if x < 16:
            return (40, 50, 90, 255)  # right leg
        if x < 40:
            return (20, 160, 130, 255)  # body
        if x < 56:
            return (226, 180, 140, 255) if y >= 28 else (20, 160, 130, 255)  # right arm
        return (0, 0, 0, 0)
    if y >= 48 and 16 <= x < 32:
        return (40, 50, 90, 255)  # left leg
    if y >= 48 and 32 <= x < 48:
        return (226, 180, 140, 255) if y >= 60 else (20, 160, 130, 255)  # left arm
    return (0, 0, 0, 0)


def picture_pixel(x, y):
    """A dusk sky for the background thumbnails."""
    return (30 + y // 2, 40 + x // 8, 90 + y // 3, 255)


SKIN_B64 = base64.b64encode(png(64, 64, skin_pixel)).decode()
PICTURE_URL = "data:image/png;base64," + base64.b64encode(png(160, 100, picture_pixel)).decode()
# Another picture: a green field, so the hero's change of picture shows.
FIELD_URL = "data:image/png;base64," + base64.b64encode(png(160, 100, lambda x, y: (40, 120 + y // 2, 50, 255))).decode()
FAILURE_COLOUR = "rgb(248, 113, 113)"

SETTINGS = {**harness.SETTINGS, "nickname": "Tester", "backgroundId": "b:space.png"}
STORE = {**harness.STORE, "settings": SETTINGS}


def entry(id_, name, file, builtin, category):
    return {"id": id_, "name": name, "file": file, "builtin": builtin, "category": category}


SPACE = entry("b:space.png", "space", "/res/backgrounds/space.png", True, "Космос")
CITY = entry("b:city.png", "city", "/res/backgrounds/city.png", True, "Город")
SUNSET = entry("u:sunset.jpg", "sunset", "/data/backgrounds/sunset.jpg", False, "Свои")
MINE = entry("u:mine.png", "mine", "/data/backgrounds/mine.png", False, "Свои")
CLIP = entry("u:clip.MP4", "clip", "/data/backgrounds/clip.MP4", False, "Свои")
RAIN = entry("u:rain.WebM", "rain", "/data/backgrounds/rain.WebM", False, "Свои")
BACKGROUNDS = [SPACE, CITY, SUNSET, MINE]

NEON = {"name": "Неон", "author": "Другой", "bgId": None, "bg": "#07060d", "panel": "#0d0b18",
        "panel2": "#141026", "line": "#221a3a", "line2": "#2c2350", "line3": "#3a2f66", "chip": "#161230",
        "chipHover": "#1e1840", "accent": "#d946ef", "accentHover": "#e879f9",
        "accentSoft": "rgba(217, 70, 239, 0.18)", "cyan": "#22d3ee"}
TEMPLATE = {"name": "Моя тема", "author": "", "bgId": None, "bg": "#0a0c0f", "panel": "#0d1116",
            "panel2": "#10141a", "line": "#1b2128", "line2": "#232a31", "line3": "#2c343d", "chip": "#14181d",
            "chipHover": "#1a2026", "accent": "#2f6fed", "accentHover": "#3b82f6",
            "accentSoft": "rgba(47, 111, 237, 0.14)", "cyan": "#35b6d9"}
FOREST = {**NEON, "name": "Лес", "bg": "#0b0d09", "panel": "#0f120c", "panel2": "#131710", "line": "#1c2218",
          "line2": "#242c1f", "line3": "#303a29", "chip": "#141a11", "chipHover": "#1c2417",
          "accent": "#84cc16", "accentHover": "#a3e635", "accentSoft": "rgba(132, 204, 22, 0.18)",
          "cyan": "#a3e635"}


def work(id_, title, author, theme, installed=False, liked=False, likes=3, downloads=12):
    return {"id": id_, "title": title, "author": author, "description": "Тёмная тема с яркими акцентами",
            "theme": theme, "preview": None, "likes": likes, "downloads": downloads, "created": 1700000000000,
            "installed": installed, "liked": liked}


WORKS = [
    work("w-1", "Неоновая ночь", "Другой", NEON, liked=True),
    work("w-2", "Лесная тропа", "Tester", FOREST, installed=True, likes=0),
    work("w-3", "Полночь", "Третий", {**NEON, "accent": "#3b82f6", "cyan": "#60a5fa"}, downloads=0),
]

BASE_ANSWERS = {
    "store_get": STORE,
    "skin_get": {"pngBase64": SKIN_B64, "model": "classic"},
    "backgrounds_list": BACKGROUNDS,
    "background_get_data_url": PICTURE_URL,
    "auth_restore": SESSION,
    "update_check": NO_UPDATE,
    "app_set_last_server": None,
    "app_version": "1.5.4",
    "app_get_game_dir": "/home/player/.local/share/Velkoran Launcher/game",
    "app_get_disk_free": None,
    "app_get_system_memory": 32000,
    "store_set_settings": SETTINGS,
    "workshop_list": WORKS,
}


class OverlayCase(pagecase.ProgramCase):
    """One program for the class; each test reboots the page into the main view."""

    BASE_ANSWERS = BASE_ANSWERS

    # -- the conversation ---------------------------------------------------------------------
    def sent(self, cmd=None, clear=False):
        """[(name, argument object)] the page sent, or only the argument objects of `cmd`."""
        pairs = self.app.invoke("e2e_calls", {"args": True, "clear": clear})["value"]
        return [(n, a) for n, a in pairs] if cmd is None else [a for n, a in pairs if n == cmd]

    def forget(self):
        self.sent(clear=True)

    def wait_sent(self, cmd, count=1):
        return self.app.wait_for(lambda: (lambda a: a if len(a) >= count else None)(self.sent(cmd)),
                                 what=f"{count} × {cmd}")

    def boot(self, **answers):
        self.answer_all(answers)
        self.forget()
        # The old page may still answer for a moment after the reload: wait for the new one.
        self.app.execute("window.__leaving = true; location.reload()")
        self.app.wait_for(lambda: self.js("return !window.__leaving && !!document.querySelector('.hero .play-btn')"),
                          what="the main view")

    # -- the page -----------------------------------------------------------------------------
    def js(self, script, *args):
        return self.app.execute(script, *args)

    def present(self, css):
        return bool(self.app.find(css))

    def wait_present(self, css):
        return self.app.wait_for(lambda: self.present(css), what=f"{css} to appear")

    def wait_gone(self, css):
        return self.app.wait_for(lambda: not self.present(css), what=f"{css} to go")

    def wait_text(self, css, text):
        # The overlays' texts are long: a time-out also says what the element read as the wait began.
        return self.app.wait_for(lambda: self.app.text(css) == text,
                                 what=f"{css} to read {text!r} (reads {self.app.text(css)!r})")

    def colour(self, css):
        return self.js("return getComputedStyle(document.querySelector(arguments[0])).color", css)

    def hero_picture(self):
        """[tag, src] of the main view's background, or None."""
        return self.js("const e = document.querySelector('.hero .hero-bg');"
                       "return e ? [e.tagName, e.getAttribute('src')] : null")

    def token(self, name):
        return self.js("return document.documentElement.style.getPropertyValue(arguments[0])", name)

    def _actions(self, sources):
        self.app._request("POST", self.app._s("/actions"), {"actions": sources})
        self.app._request("DELETE", self.app._s("/actions"))

    def press_key(self, key):
        self._actions([{"type": "key", "id": "kb", "actions": [
            {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}])

    def escape(self):
        self.press_key("\ue00c")

    def press_at(self, x, y, button=0, ctrl=False):
        """A real mouse press and release at a point of the window."""
        pointer = {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pointerMove", "origin": "viewport", "x": x, "y": y},
            {"type": "pointerDown", "button": button}, {"type": "pointerUp", "button": button},
            {"type": "pause"}]}
        sources = [pointer]
        if ctrl:
            sources.insert(0, {"type": "key", "id": "kb", "actions": [
                {"type": "keyDown", "value": "\ue009"}, {"type": "pause"}, {"type": "pause"},
                {"type": "keyUp", "value": "\ue009"}]})
        self._actions(sources)

    def set_value(self, css, value, event="input"):
        """Sets an input's or select's value the way the user does, so the page's state follows."""
        self.js("""const el = document.querySelector(arguments[0]);
            const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
            Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);
            el.dispatchEvent(new Event(arguments[2], {bubbles: true}));""", css, value, event)

    def fake_dialogs(self, confirm_answer):
        """The shell's native message box and question, replaced by recorders for the test."""
        self.js("""window.__alerts = []; window.__questions = [];
            window.alert = (m) => { window.__alerts.push(String(m)); };
            window.confirm = (m) => { window.__questions.push(String(m)); return Promise.resolve(%s); };"""
                % ("true" if confirm_answer else "false"))

    def click_nth(self, css, n):
        ids = self.app.find(css)
        self.app._request("POST", self.app._s(f"/element/{ids[n]}/click"), {})


class SettingsOverlay(OverlayCase):
    def open(self):
        self.app.click('.playbar .icon-btn[title="Настройки"]')
        self.wait_present(".st-shell")

    def test_texts_and_sections(self):
        self.boot()
        self.open()
        self.assertEqual(self.app.text(".st-side-title").upper(), "НАСТРОЙКИ")
        self.assertEqual(self.app.texts(".st-nav-item"), ["Игра и память", "Папка и диск", "Аккаунт", "Обновления"])
        self.assertTrue(self.has_class(".st-nav-item:first-child", "active"))
        self.assertEqual(self.app.text(".st-head h2"), "Игра и память")
        self.assertEqual(self.js("return document.querySelector('.st-close').getAttribute('aria-label')"), "Закрыть")
        # 4096 MiB of 32000: 4.0 and 31, slider up to 31744
        self.wait_text(".st-field-top b", "4.0 ГБ из 31 ГБ ОЗУ")
        self.assertEqual(self.js("const r = document.querySelector('.st-range'); return [r.min, r.max, r.step, r.value]"),
                         ["2048", "31744", "512", "4096"])
        self.assertEqual(self.js("return document.querySelector('select.st-input').value"), "1920x1080")
        self.assertEqual(self.js("return Array.from(document.querySelectorAll('select.st-input option'))"
                                 ".map(o => o.textContent)"), ["1280 × 720", "1600 × 900", "1920 × 1080", "2560 × 1440"])
        self.assertEqual([t.strip() for t in self.app.texts(".st-row > span")],
                         ["Запускать в полноэкранном режиме", "Сворачивать лаунчер при запуске игры"])
        self.assertEqual(self.js("return Array.from(document.querySelectorAll('.st-switch'))"
                                 ".map(s => [s.getAttribute('role'), s.getAttribute('aria-checked'), s.type])"),
                         [["switch", "false", "button"], ["switch", "false", "button"]])
        self.assertEqual(self.app.text(".st-side-foot"), "v1.5.4 · Tester")
        self.shot("overlay-settings.png")

        self.app.click('.st-nav-item[data-section="files"]')
        self.wait_text(".st-head h2", "Папка игры и диск")
        self.app.wait_for(lambda: self.js("return document.querySelector('.st-inline .st-input').value")
                          == "/home/player/.local/share/Velkoran Launcher/game", what="the shown folder")
        self.assertEqual(self.app.text(".st-disk"), "Диск доступен")
        self.assertEqual([t.strip() for t in self.app.texts(".st-btn")], ["Обзор…", "Открыть папку в проводнике"])
        self.shot("overlay-settings-files.png")

        self.app.click('.st-nav-item[data-section="account"]')
        self.wait_text(".st-head h2", "Аккаунт")
        self.assertEqual(self.js("const i = document.querySelector('.st-input'); return [i.value, i.disabled, i.readOnly]"),
                         ["Tester", True, True])
        self.assertEqual(self.app.text(".st-hint"),
                         "Управление скином и смена аккаунта доступны в левом нижнем углу лаунчера.")

        self.app.click('.st-nav-item[data-section="updates"]')
        self.wait_text(".st-head h2", "Обновления лаунчера")
        self.assertEqual(self.app.text(".st-mono"), "v1.5.4")
        self.assertEqual(self.app.text(".st-update .st-btn.primary"), "Проверить обновления")

    def test_each_change_is_sent_as_a_patch(self):
        self.boot()
        self.open()
        self.wait_text(".st-field-top b", "4.0 ГБ из 31 ГБ ОЗУ")
        self.forget()
        self.set_value(".st-range", "6144")
        self.wait_text(".st-field-top b", "6.0 ГБ из 31 ГБ ОЗУ")
        self.set_value("select.st-input", "2560x1440", "change")
        self.click_nth(".st-switch", 0)
        self.click_nth(".st-switch", 1)
        patches = self.wait_sent("store_set_settings", 4)
        self.assertEqual(patches, [{"patch": {"memoryMb": 6144}}, {"patch": {"resolutionW": 2560, "resolutionH": 1440}},
                                   {"patch": {"fullscreen": True}}, {"patch": {"closeOnPlay": True}}])
        # the working copy shows the choices, whatever the back end answered
        self.assertEqual(self.js("return Array.from(document.querySelectorAll('.st-switch'))"
                                 ".map(s => s.getAttribute('aria-checked'))"), ["true", "true"])
        self.assertTrue(self.has_class(".st-switch", "on"))
        self.assertEqual(self.js("return document.querySelector('select.st-input').value"), "2560x1440")

    def test_a_rejected_settings_change_changes_nothing_else(self):
        self.boot(store_set_settings=Exception(NOT_YET.format("store_set_settings")),
                  app_get_system_memory=Exception(NOT_YET.format("app_get_system_memory")),
                  app_version=Exception(NOT_YET.format("app_version")))
        self.open()
        # the defaults stand in for the failed queries
        self.wait_text(".st-field-top b", "4.0 ГБ из 16 ГБ ОЗУ")
        self.assertEqual(self.js("return document.querySelector('.st-range').max"), "16384")
        self.click_nth(".st-switch", 0)
        self.wait_sent("store_set_settings")
        self.assertTrue(self.has_class(".st-switch", "on"))
        self.assertFalse(self.present(".toast"))
        # and the hero still shows the stored memory
        self.assertIn("Память: 4 ГБ", self.app.texts(".hero-spec"))

    def test_closing(self):
        self.boot()
        self.open()
        self.escape()
        self.wait_gone(".st-shell")
        self.open()
        self.press_at(640, 400)  # inside the panel: stays
        time.sleep(0.3)
        self.assertTrue(self.present(".st-shell"))
        self.press_at(40, 400)  # the veil, left of the panel
        self.wait_gone(".st-shell")
        self.open()
        self.app.click(".st-close")
        self.wait_gone(".st-shell")
        # nothing is sent on close, and the next opening starts at the first section
        self.open()
        self.assertEqual(self.app.text(".st-head h2"), "Игра и память")

    def test_update_block(self):
        self.boot(update_check=Exception(NOT_YET.format("update_check")))
        self.open()
        self.app.click('.st-nav-item[data-section="updates"]')
        self.app.click(".st-update .st-btn.primary")
        self.wait_text(".update-status.err", NOT_YET.format("update_check"))
        self.assertFalse(self.present(".st-update .st-btn"))

        # leaving the section forgets the phase
        self.answer("update_check", {"available": True, "current": "1.5.4", "info": {
            "version": "1.6.0", "url": "https://x.invalid/l", "notes": "Быстрее запуск", "sha256": ""}})
        self.answer("update_install", error="загрузка обновления: HTTP 404")
        self.app.click('.st-nav-item[data-section="game"]')
        self.app.click('.st-nav-item[data-section="updates"]')
        self.app.click(".st-update .st-btn.primary")
        self.wait_present(".update-available")
        self.assertEqual(self.app.text(".update-available .update-status").strip(), "Доступна версия 1.6.0")
        self.assertEqual(self.app.text(".update-available .st-hint"), "Быстрее запуск")
        self.shot("overlay-settings-update.png")
        self.app.click(".update-available .st-btn.primary")
        self.wait_text(".update-status.err", "загрузка обновления: HTTP 404")

        self.answer("update_check", NO_UPDATE)
        self.app.click('.st-nav-item[data-section="game"]')
        self.app.click('.st-nav-item[data-section="updates"]')
        self.app.click(".st-update .st-btn.primary")
        self.app.wait_for(lambda: (self.app.text(".update-status.ok") or "").strip() == "У вас последняя версия",
                          what="the up-to-date line")

    def test_browse_moves_the_files_and_takes_the_folder(self):
        self.boot(app_pick_game_dir="/mnt/games/velkoran",
                  app_migrate_game_dir=Exception("Перенос возможен только из текущей папки игры"),
                  app_reset_game_dir="/home/player/.local/share/Velkoran Launcher/game")
        self.open()
        self.app.click('.st-nav-item[data-section="files"]')
        self.app.wait_for(lambda: self.js("return document.querySelector('.st-inline .st-input').value")
                          .startswith("/home/player"), what="the shown folder")
        self.assertFalse(self.present(".st-btn.ghost"))
        self.fake_dialogs(confirm_answer=True)
        self.forget()
        self.app.click(".st-inline .st-btn")
        patch = self.wait_sent("store_set_settings")
        self.assertEqual(patch, [{"patch": {"gameDir": "/mnt/games/velkoran"}}])
        self.assertEqual(self.js("return window.__questions"), [
            "Перенести установленные файлы и моды в новую папку?\n\n"
            "Откуда: /home/player/.local/share/Velkoran Launcher/game\nКуда: /mnt/games/velkoran\n\n"
            "Нажмите \"ОК\" для копирования файлов (без повторной загрузки), или \"Отмена\" для чистой установки."])
        self.assertEqual(self.sent("app_migrate_game_dir"),
                         [{"src": "/home/player/.local/share/Velkoran Launcher/game", "dst": "/mnt/games/velkoran"}])
        self.assertEqual(self.js("return window.__alerts"),
                         ["Ошибка переноса файлов: Перенос возможен только из текущей папки игры"])
        # the folder is refreshed after the change, and the reset is offered
        names = [n for n, _ in self.sent()]
        self.assertIn("app_get_game_dir", names[names.index("store_set_settings"):])
        self.wait_present(".st-btn.ghost")
        self.assertEqual(self.app.text(".st-btn.ghost"), "Сбросить по умолчанию")

        self.forget()
        self.app.click(".st-btn.ghost")
        self.assertEqual(self.wait_sent("store_set_settings"), [{"patch": {"gameDir": None}}])
        self.wait_gone(".st-btn.ghost")
        self.assertEqual([n for n, _ in self.sent()][:2], ["app_reset_game_dir", "store_set_settings"])

    def test_browse_cancel_and_failures(self):
        self.boot(app_pick_game_dir=None)
        self.open()
        self.app.click('.st-nav-item[data-section="files"]')
        self.fake_dialogs(confirm_answer=False)
        self.forget()
        self.app.click(".st-inline .st-btn")
        self.wait_sent("app_pick_game_dir")
        time.sleep(0.3)
        self.assertEqual(self.sent("store_set_settings"), [])

        self.answer("app_pick_game_dir", error="Некорректный путь")
        self.app.click(".st-inline .st-btn")
        self.app.wait_for(lambda: self.js("return window.__alerts").__len__() == 1, what="the message box")
        self.assertEqual(self.js("return window.__alerts"), ["Ошибка при выборе папки: Некорректный путь"])

        # "Отмена": nothing is copied, the folder is still taken
        self.answer("app_pick_game_dir", "/mnt/other")
        self.forget()
        self.app.click(".st-inline .st-btn")
        self.assertEqual(self.wait_sent("store_set_settings"), [{"patch": {"gameDir": "/mnt/other"}}])
        self.assertEqual(len(self.js("return window.__questions")), 1)
        self.assertEqual(self.sent("app_migrate_game_dir"), [])

        # a rejected reset stops there
        self.answer("app_reset_game_dir", error=NOT_YET.format("app_reset_game_dir"))
        self.wait_present(".st-btn.ghost")
        self.forget()
        self.app.click(".st-btn.ghost")
        self.wait_sent("app_reset_game_dir")
        time.sleep(0.3)
        self.assertEqual(self.sent("store_set_settings"), [])
        self.assertTrue(self.present(".st-btn.ghost"))


class SkinOverlay(OverlayCase):
    def open(self):
        self.app.click(".avatar")
        self.wait_present(".sk-shell")

    def test_texts_and_model_buttons(self):
        self.boot()
        self.open()
        self.assertEqual(self.app.text(".sk-main .st-head h2"), "Профиль и скин")
        self.assertEqual(self.app.text(".sk-side-top span:first-child"), "Персонаж")
        self.assertEqual(self.app.text(".sk-badge"), "Classic")
        self.assertEqual(self.app.texts(".sk-seg button"), ["Classic (4px)", "Slim (3px)"])
        self.assertTrue(self.has_class('.sk-seg [data-model="classic"]', "active"))
        self.assertEqual(self.app.texts(".sk-label"), ["Тип модели рук", "Файл скина (PNG 64×64)"])
        self.assertEqual(self.app.text(".sk-drop b"), "Выбрать файл или перетащить сюда")
        self.assertEqual(self.app.text(".sk-drop small"), "Обновится сразу в игре и на сайте")
        self.assertEqual(self.app.text(".sk-name b"), "Tester")
        self.assertEqual(self.app.text(".sk-name div"), "Синхронизирован с сайтом")
        self.assertEqual(self.app.text(".sk-reset"), "Сбросить скин")
        self.assertEqual(self.app.text(".sk-foot .st-btn.primary"), "Готово")
        self.assertEqual(self.js("const c = document.querySelector('.sk-stage canvas'); return [c.width, c.height]"),
                         [205, 267])
        self.shot("overlay-skin.png")

        # the model changes at once; a rejected command is not reported and changes nothing back
        self.answer("skin_set_model", error=NOT_YET.format("skin_set_model"))
        self.forget()
        self.app.click('.sk-seg [data-model="slim"]')
        self.wait_text(".sk-badge", "Slim")
        self.assertEqual(self.wait_sent("skin_set_model"), [{"model": "slim"}])
        self.assertTrue(self.has_class('.sk-seg [data-model="slim"]', "active"))
        self.assertFalse(self.present(".form-error"))

        # a reset shows the model of the reset skin, which is what the game and the site now have
        self.answer("skin_reset", {"pngBase64": SKIN_B64, "model": "classic"})
        self.app.click(".sk-reset")
        self.wait_sent("skin_reset")
        self.wait_text(".sk-badge", "Classic")
        self.assertTrue(self.has_class('.sk-seg [data-model="classic"]', "active"))

    def test_the_3d_viewer_arrives_with_the_overlay_under_the_policy(self):
        self.boot()
        self.js("""window.__violations = []; window.__contexts = [];
            document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.blockedURI));
            const own = HTMLCanvasElement.prototype.getContext;
            HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
              window.__contexts.push(kind);
              return own.call(this, kind, ...rest);
            };""")
        # the viewer's code (it announces itself as window.__THREE__) is not part of the start-up
        self.assertIsNone(self.js("return window.__THREE__ === undefined ? null : window.__THREE__"))
        self.open()
        self.app.wait_for(lambda: self.js("return window.__THREE__ !== undefined"), what="the viewer's code")
        self.app.wait_for(lambda: any("webgl" in k for k in self.js("return window.__contexts")),
                          what="the viewer to ask for WebGL")
        self.assertEqual(self.js("const c = document.querySelector('.sk-stage canvas'); return [c.width, c.height]"),
                         [205, 267])
        self.assertEqual(self.js("return window.__violations"), [])

    def test_without_a_skin(self):
        self.boot(skin_get=None)
        self.open()
        self.assertEqual(self.app.text(".skin-empty"), "скин не задан")
        self.assertEqual(self.app.text(".sk-badge"), "Classic")

    def test_without_webgl_the_rest_still_works(self):
        self.boot()
        self.js("""window.__errors = [];
            window.addEventListener('error', (e) => window.__errors.push(String(e.message)));
            window.addEventListener('unhandledrejection', (e) => window.__errors.push(String(e.reason)));
            const own = HTMLCanvasElement.prototype.getContext;
            HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
              return /webgl/.test(kind) ? null : own.call(this, kind, ...rest);
            };""")
        self.open()
        # the empty-stage box with the skin's face stands where the 3D figure would
        self.wait_present(".sk-stage .skin-empty .skin-face")
        self.assertFalse(self.present(".sk-stage canvas"))
        self.assertIn(SKIN_B64, self.js("return document.querySelector('.skin-face').style.backgroundImage"))
        self.shot("overlay-skin-without-webgl.png")
        self.answer("skin_set_model", {"pngBase64": SKIN_B64, "model": "slim"})
        self.forget()
        self.app.click('.sk-seg [data-model="slim"]')
        self.wait_text(".sk-badge", "Slim")
        self.assertEqual(self.wait_sent("skin_set_model"), [{"model": "slim"}])
        self.assertTrue(self.present(".sk-stage .skin-face"))
        self.escape()
        self.wait_gone(".sk-shell")
        self.assertEqual(self.js("return window.__errors"), [])

    def choose_file(self, path):
        ids = self.app.find(".sk-drop input[type=file]")
        self.app._request("POST", self.app._s(f"/element/{ids[0]}/value"), {"text": path})

    def test_files_are_sent_at_the_standard_size(self):
        self.boot(skin_set={"pngBase64": SKIN_B64, "model": "slim"})
        self.open()
        self.app.click('.sk-seg [data-model="slim"]')
        folder = self.app.home
        big = os.path.join(folder, "big.png")
        with open(big, "wb") as f:
            f.write(png(128, 64, lambda x, y: (x * 2, y * 4, 100, 255)))
        odd = os.path.join(folder, "odd.png")
        with open(odd, "wb") as f:
            f.write(png(100, 100, picture_pixel))
        text = os.path.join(folder, "text.png")
        with open(text, "w") as f:
            f.write("not a picture")

        self.forget()
        self.choose_file(big)
        payload = self.wait_sent("skin_set")[0]["payload"]
        self.assertEqual(payload["model"], "slim")
        prefix = "data:image/png;base64,"
        self.assertTrue(payload["dataUrl"].startswith(prefix))
        self.assertEqual(png_size(base64.b64decode(payload["dataUrl"][len(prefix):])), (64, 32))

        for refused in (odd, text):
            self.forget()
            self.choose_file(refused)
            self.wait_text(".form-error", "Нужен PNG-скин (64×64, 64×32, 128×128, 128×64 и т.д.)")
            time.sleep(0.2)
            self.assertEqual(self.sent("skin_set"), [])
            self.answer("skin_reset", {"pngBase64": SKIN_B64, "model": "classic"})
            self.app.click(".sk-reset")  # a reset clears the message
            self.wait_gone(".form-error")

        # the same file twice is sent twice
        self.forget()
        self.choose_file(big)
        self.wait_sent("skin_set")
        self.choose_file(big)
        self.wait_sent("skin_set", 2)

    def test_a_refused_picture_keeps_the_skin_in_force(self):
        self.boot(skin_set=None)
        self.open()
        self.wait_present(".sk-stage canvas")
        good = os.path.join(self.app.home, "good.png")
        with open(good, "wb") as f:
            f.write(png(64, 64, skin_pixel))
        self.forget()
        self.choose_file(good)
        self.wait_sent("skin_set")
        self.wait_text(".form-error", "Нужен PNG-скин (64×64, 64×32, 128×128, 128×64 и т.д.)")
        # the stage and the avatar still show the skin that is in force
        self.assertFalse(self.present(".skin-empty"))
        self.assertTrue(self.present(".sk-stage canvas"))
        self.assertIn(SKIN_B64, self.js("return document.querySelector('.avatar-face').style.backgroundImage"))

    def test_closing(self):
        self.boot()
        for close in (self.escape, lambda: self.press_at(1240, 360), lambda: self.app.click(".sk-main .st-close"),
                      lambda: self.app.click(".sk-foot .st-btn.primary")):
            self.open()
            close()
            self.wait_gone(".sk-shell")
        self.open()
        self.press_at(640, 360)  # inside the panel
        time.sleep(0.3)
        self.assertTrue(self.present(".sk-shell"))


class BackgroundsDock(OverlayCase):
    def open(self):
        self.app.click('.playbar .icon-btn[title="Сменить фон"]')
        self.wait_present(".bg-dock")
        self.app.wait_for(lambda: len(self.app.find(".bg-dock-card")) == 4, what="the cards")

    def test_cards_and_choice(self):
        self.boot()
        self.app.wait_for(lambda: self.token("--accent") == "#3d6cf0", what="the space palette")
        self.open()
        self.assertEqual(self.app.text(".bg-dock-title b"), "Быстрый выбор фона")
        self.assertEqual(self.app.text(".bg-dock-title span"), "Нажмите на карточку для предпросмотра")
        self.assertEqual(self.app.texts(".bg-tabs button"), ["Все", "Стандартные", "Свои"])
        self.assertTrue(self.has_class('.bg-tabs [data-filter="all"]', "active"))
        self.assertEqual(self.app.texts(".bg-tile-title b"), ["space", "city", "Закат с птицами", "mine"])
        self.assertTrue(self.has_class('.bg-dock-card[data-id="b:space.png"]', "active"))
        self.assertTrue(self.present('.bg-dock-card[data-id="b:space.png"] .bg-active-pill'))
        # only the player's own picture can be deleted; sunset is compiled in
        self.assertEqual(self.js("return Array.from(document.querySelectorAll('.bg-dock-card'))"
                                 ".filter(c => c.querySelector('.bg-del-btn')).map(c => c.dataset.id)"), ["u:mine.png"])
        self.app.wait_for(lambda: len(self.app.find(".bg-dock-card img")) == 4, what="the thumbnails")
        self.assertEqual(self.app.text(".bg-dock-add").strip(), "Своё фото")
        self.shot("overlay-backgrounds.png")

        self.app.click('.bg-tabs [data-filter="custom"]')
        self.app.wait_for(lambda: self.js("return Array.from(document.querySelectorAll('.bg-dock-card'))"
                                          ".map(c => c.dataset.id)") == ["u:mine.png"], what="the own cards")
        self.app.click('.bg-tabs [data-filter="all"]')

        # a card applies the background and the dock stays; the palette follows the category
        self.answer("store_set_settings", {**SETTINGS, "backgroundId": "b:city.png"})
        self.forget()
        self.app.click('.bg-dock-card[data-id="b:city.png"]')
        self.assertEqual(self.wait_sent("store_set_settings"), [{"patch": {"backgroundId": "b:city.png"}}])
        self.app.wait_for(lambda: self.has_class('.bg-dock-card[data-id="b:city.png"]', "active"), what="the new mark")
        self.app.wait_for(lambda: self.token("--accent") == "#e0417f", what="the city palette")
        self.assertEqual(self.token("--blue-2"), "#e0417f")
        self.assertIn("backgrounds_list", [n for n, _ in self.sent()])
        self.assertTrue(self.present(".bg-dock"))

        # Enter on a focused card applies it too
        self.answer("store_set_settings", {**SETTINGS, "backgroundId": "u:mine.png"})
        self.forget()
        self.js("document.querySelector('.bg-dock-card[data-id=\"u:mine.png\"]').focus()")
        self.press_key("\ue007")
        self.assertEqual(self.wait_sent("store_set_settings"), [{"patch": {"backgroundId": "u:mine.png"}}])
        self.app.wait_for(lambda: self.token("--accent") == "#10b981", what="the default palette for own pictures")

    def test_delete_and_add(self):
        self.boot(store_get={**STORE, "settings": {**SETTINGS, "backgroundId": "u:mine.png"}})
        self.open()
        # deleting the chosen background chooses the answer's first
        self.answer("backgrounds_remove", [SPACE, CITY, SUNSET])
        self.forget()
        self.app.click('.bg-dock-card[data-id="u:mine.png"] .bg-del-btn')
        self.assertEqual(self.wait_sent("backgrounds_remove"), [{"id": "u:mine.png"}])
        self.assertEqual(self.wait_sent("store_set_settings"), [{"patch": {"backgroundId": "b:space.png"}}])
        self.app.wait_for(lambda: len(self.app.find(".bg-dock-card")) == 3, what="the card to go")
        self.assertFalse(self.present(".bg-tabs"))  # no own picture left

        # a rejected delete leaves the list
        self.answer("backgrounds_add", entry("u:new.png", "new", "/data/backgrounds/new.png", False, "Свои"))
        self.answer("backgrounds_list", BACKGROUNDS + [entry("u:new.png", "new", "/data/backgrounds/new.png",
                                                             False, "Свои")])
        self.forget()
        self.app.click(".bg-dock-add")
        self.assertEqual(self.wait_sent("store_set_settings"), [{"patch": {"backgroundId": "u:new.png"}}])
        self.app.wait_for(lambda: len(self.app.find(".bg-dock-card")) == 5, what="the new card")
        self.assertEqual([n for n, _ in self.sent()][:2], ["backgrounds_add", "backgrounds_list"])

        self.answer("backgrounds_remove", error=NOT_YET.format("backgrounds_remove"))
        self.app.click('.bg-dock-card[data-id="u:new.png"] .bg-del-btn')
        self.wait_sent("backgrounds_remove")
        time.sleep(0.3)
        self.assertEqual(len(self.app.find(".bg-dock-card")), 5)

        # a cancelled pick reloads the list and chooses nothing
        self.answer("backgrounds_add", None)
        self.forget()
        self.app.click(".bg-dock-add")
        self.wait_sent("backgrounds_list")
        time.sleep(0.3)
        self.assertEqual(self.sent("store_set_settings"), [])

    def test_videos_play_in_their_cards_whatever_the_letter_case(self):
        # Every file answers the same picture: what counts is the element each card gives it.
        self.boot(backgrounds_list=BACKGROUNDS + [CLIP, RAIN])
        self.app.click('.playbar .icon-btn[title="Сменить фон"]')
        self.wait_present(".bg-dock")
        self.app.wait_for(lambda: len(self.app.find(".bg-dock-card .bg-thumb")) == 6, what="the thumbnails")
        kinds = self.js("return Object.fromEntries(Array.from(document.querySelectorAll('.bg-dock-card'))"
                        ".map(c => [c.dataset.id, c.querySelector('.bg-thumb').tagName]))")
        self.assertEqual(kinds, {"b:space.png": "IMG", "b:city.png": "IMG", "u:sunset.jpg": "IMG",
                                 "u:mine.png": "IMG", "u:clip.MP4": "VIDEO", "u:rain.WebM": "VIDEO"})
        video = self.js("const v = document.querySelector('.bg-dock-card[data-id=\"u:clip.MP4\"] video');"
                        "return [v.muted, v.loop, v.autoplay, v.getAttribute('src')]")
        self.assertEqual(video, [True, True, True, PICTURE_URL])
        self.shot("overlay-backgrounds-video.png")

    def test_a_failed_list_leaves_the_add_tile(self):
        self.boot(backgrounds_list=Exception(NOT_YET.format("backgrounds_list")),
                  background_get_data_url=Exception(NOT_YET.format("background_get_data_url")))
        self.app.click('.playbar .icon-btn[title="Сменить фон"]')
        self.wait_present(".bg-dock-add")
        time.sleep(0.3)
        self.assertEqual(len(self.app.find(".bg-dock-card")), 0)
        self.assertEqual(self.token("--accent"), "#10b981")

    def test_closing(self):
        self.boot()
        self.open()
        self.escape()
        self.wait_gone(".bg-dock")
        self.open()
        # the sidebar stays usable and a press on it does not close the dock
        self.press_at(28, 300)
        time.sleep(0.3)
        self.assertTrue(self.present(".bg-dock"))
        self.press_at(700, 150)  # the transparent veil above the dock
        self.wait_gone(".bg-dock")
        self.open()
        self.forget()
        self.app.click(".bg-head-right .st-btn.primary")
        self.wait_gone(".bg-dock")
        self.assertEqual([n for n, _ in self.sent()], ["backgrounds_list"])  # the root refreshes its list
        # the avatar replaces the dock by the profile overlay
        self.open()
        self.app.click(".avatar")
        self.wait_present(".sk-shell")
        self.assertFalse(self.present(".bg-dock"))


class Workshop(OverlayCase):
    def open(self):
        self.app.click('.playbar .icon-btn[title="Сменить фон"]')
        self.wait_present(".bg-workshop-btn")
        self.app.click(".bg-workshop-btn")
        self.wait_present(".modal.xwide")

    def cards(self):
        return self.js("return Array.from(document.querySelectorAll('.ws-gallery .ws-item'))"
                       ".map(c => c.querySelector('.ws-item-info b').textContent)")

    def test_catalogue(self):
        self.boot()
        self.open()
        self.assertFalse(self.present(".bg-dock"))
        self.assertEqual(self.app.text(".modal-title"), "Workshop — стилистики лаунчера")
        self.assertEqual([t.strip() for t in self.app.texts(".ws-tab")], ["Обзор", "Мои работы", "Создать"])
        self.assertEqual(self.app.texts(".ws-cat"), ["Все", "Тёмные", "Неон", "Природа", "Ретро", "Прочее"])
        self.app.wait_for(lambda: self.cards() == ["Неоновая ночь", "Лесная тропа", "Полночь"], what="the cards")
        self.assertEqual(self.app.text(".ws-count"), "3 работ")
        self.assertEqual(self.js("return document.querySelector('.ws-search input').placeholder"), "Поиск…")
        self.assertTrue(self.has_class('.ws-item[data-id="w-2"]', "installed"))
        self.assertEqual(self.app.text('.ws-item[data-id="w-2"] .ws-item-badge'), "Установлена")
        self.assertEqual(self.app.text('.ws-item[data-id="w-2"] .ws-install'), "Выбрано")
        self.assertEqual(self.app.text('.ws-item[data-id="w-1"] .ws-install').strip(), "Установить")
        self.assertTrue(self.has_class('.ws-item[data-id="w-1"] .ws-like', "liked"))
        self.assertEqual(self.app.text('.ws-item[data-id="w-1"] .ws-like').strip(), "3")
        self.assertEqual(self.app.text('.ws-item[data-id="w-1"] .ws-item-author'), "Другой")
        self.shot("overlay-workshop.png")

        # search in titles and authors, any case; then the category chips (no work carries one)
        self.set_value(".ws-search input", "ТЕСТ")  # nothing: the author is Latin "Tester"
        self.app.wait_for(lambda: self.cards() == [], what="no card")
        self.assertEqual(self.app.text(".ws-empty"), "Ничего не найдено")
        self.assertEqual(self.app.text(".ws-count"), "0 работ")
        self.set_value(".ws-search input", "tESTER")
        self.app.wait_for(lambda: self.cards() == ["Лесная тропа"], what="the author's card")
        self.set_value(".ws-search input", "")
        self.app.click(".ws-cat:nth-child(3)")  # "Неон"
        self.app.wait_for(lambda: self.cards() == [], what="an empty category")
        self.app.click(".ws-cat:nth-child(6)")  # "Прочее"
        self.app.wait_for(lambda: len(self.cards()) == 3, what="every work under Прочее")

        # "mine": the nick's works with their numbers and the delete button
        self.app.click('.ws-tab[data-tab="mine"]')
        self.app.wait_for(lambda: self.cards() == ["Лесная тропа"], what="the own work")
        self.assertEqual(self.app.text(".ws-item-info p"), "Загрузок: 12 · Лайков: 0")
        self.assertEqual(self.app.text(".ws-uninstall").strip(), "Удалить")
        self.forget()
        self.app.click(".ws-uninstall")
        self.assertEqual(self.wait_sent("workshop_uninstall"), [{"id": "w-2"}])
        self.wait_sent("workshop_list")

    def test_actions_and_failures(self):
        self.boot()
        self.open()
        self.app.wait_for(lambda: len(self.cards()) == 3, what="the cards")

        liked = [dict(w) for w in WORKS]
        liked[2] = {**liked[2], "liked": True, "likes": 4}
        self.answer("workshop_like", liked)
        self.forget()
        self.app.click('.ws-item[data-id="w-3"] .ws-like')
        self.assertEqual(self.wait_sent("workshop_like"), [{"id": "w-3"}])
        self.app.wait_for(lambda: self.has_class('.ws-item[data-id="w-3"] .ws-like', "liked"), what="the like")

        # a rejected install shows nothing and sends nothing further
        self.answer("workshop_install", error="Работа не найдена")
        self.forget()
        self.app.click('.ws-item[data-id="w-1"] .ws-install')
        self.wait_sent("workshop_install")
        time.sleep(0.3)
        self.assertFalse(self.present(".ws-status"))
        self.assertEqual(self.sent("workshop_list"), [])

        self.answer("workshop_install", {"theme": NEON, "backgroundId": None})
        # the settings the page reads again after an install, as the back end then holds them
        self.answer("store_get", {**STORE, "settings": {**SETTINGS, "userTheme": NEON}})
        self.forget()
        self.app.click('.ws-item[data-id="w-1"] .ws-install')
        self.assertEqual(self.wait_sent("workshop_install"), [{"id": "w-1"}])
        self.wait_text(".ws-status", "«Неоновая ночь» установлена")
        self.wait_sent("workshop_list")
        # the interface takes the work's colours at once; the frame follows the theme
        self.app.wait_for(lambda: self.token("--accent") == "#d946ef", what="the work's accent")
        self.assertEqual(self.token("--panel-2"), "#141026")

    def test_editor(self):
        self.boot(theme_export=Exception("Сохранение отменено"), theme_set=NEON,
                  workshop_publish={**work("w-9", "Моя тема", "Tester", NEON), "id": "w-9"})
        self.open()
        self.app.click('.ws-tab[data-tab="editor"]')
        self.wait_present(".ws-layout")
        self.assertFalse(self.present(".ws-search"))
        self.assertEqual(self.js("return Array.from(document.querySelectorAll('.ws-field input'))"
                                 ".map(i => [i.value, i.disabled])"), [["Моя тема", False], ["Tester", True]])
        self.assertEqual(self.js("return document.querySelector('.ws-field select').value"), "Тёмные")
        self.assertEqual(self.app.texts(".ws-color span"), [
            "Фон окна", "Панель", "Панель 2", "Линия", "Линия 2", "Линия 3", "Чипы", "Чипы (hover)", "Акцент",
            "Акцент (hover)", "Доп. цвет", "Акцент (мягкий)"])
        self.assertEqual(self.js("return Array.from(document.querySelectorAll('.ws-color input')).map(i => i.value)")
                         [-4:], ["#2f6fed", "#3b82f6", "#35b6d9", "#000000"])
        self.app.wait_for(lambda: len(self.app.find(".ws-bg-tile")) == 5, what="the background tiles")
        self.assertTrue(self.has_class(".ws-bg-tile.ws-bg-color", "active"))
        self.assertEqual(self.app.text(".ws-prev-hint"), "Так будет выглядеть лаунчер")
        self.assertEqual([t.strip() for t in self.app.texts(".ws-actions .mini-btn")],
                         ["Применить", "Опубликовать", "Экспорт .vkstyle", "Сброс"])

        # a background tile and a colour go into the draft; the preview shows the picture
        self.app.click('.ws-bg-tile[data-id="b:city.png"]')
        self.app.wait_for(lambda: self.present(".ws-preview-bg"), what="the preview picture")
        self.set_value(".ws-color:nth-child(9) input", "#ff8800")
        self.app.wait_for(lambda: self.js("return document.querySelector('.ws-mini-pill').style.backgroundColor")
                          == "rgb(255, 136, 0)", what="the preview's accent")
        self.set_value(".ws-field select", "Неон", "change")
        self.shot("overlay-workshop-editor.png")

        # the theme names a background: the page reads the settings again, which the back end
        # then holds with that theme and that background
        applied = {**TEMPLATE, "author": "Tester", "bgId": "b:city.png", "accent": "#ff8800"}
        self.answer("store_get", {**STORE, "settings": {**SETTINGS, "backgroundId": "b:city.png",
                                                        "userTheme": applied}})
        self.forget()
        self.app.click(".ws-actions .mini-btn.primary")
        theme = self.wait_sent("theme_set")[0]["theme"]
        self.assertEqual(sorted(theme), sorted(["name", "author", "bgId", "bg", "panel", "panel2", "line", "line2",
                                                "line3", "chip", "chipHover", "accent", "accentHover", "accentSoft",
                                                "cyan", "category"]))
        self.assertEqual((theme["accent"], theme["bgId"], theme["category"], theme["author"]),
                         ("#ff8800", "b:city.png", "Неон", "Tester"))
        self.wait_text(".ws-status", "Тема применена локально")
        self.app.wait_for(lambda: self.token("--accent") == "#ff8800", what="the applied accent")

        self.assertNotEqual(self.colour(".ws-status"), FAILURE_COLOUR)

        self.app.click(".ws-actions .mini-btn:nth-child(3)")
        self.wait_text(".ws-status", "Сохранение отменено")
        self.assertEqual(self.colour(".ws-status"), FAILURE_COLOUR)  # a failure reads as one
        self.shot("overlay-workshop-failure.png")
        self.answer("theme_export", error="Пользовательская тема не задана — создайте её в Workshop")
        self.app.click(".ws-actions .mini-btn:nth-child(3)")
        self.wait_text(".ws-status", "Пользовательская тема не задана — создайте её в Workshop")
        self.assertEqual(self.colour(".ws-status"), FAILURE_COLOUR)

        self.answer("theme_reset", None)
        self.app.click(".ws-actions .mini-btn:nth-child(4)")
        self.wait_text(".ws-status", "Сброшено")
        self.assertNotEqual(self.colour(".ws-status"), FAILURE_COLOUR)
        # the palette of the background the applied theme chose (city), no longer space's
        self.app.wait_for(lambda: self.token("--accent") == "#e0417f", what="the background's palette again")

        self.forget()
        self.app.click(".ws-actions .mini-btn:nth-child(2)")
        item = self.wait_sent("workshop_publish")[0]["item"]
        self.assertEqual({k: item[k] for k in ("id", "title", "author", "description", "preview", "likes")},
                         {"id": "", "title": "Моя тема", "author": "Tester", "description": "Пользовательская тема",
                          "preview": None, "likes": 0})
        self.assertEqual(item["theme"]["category"], "Неон")
        self.app.wait_for(lambda: self.has_class('.ws-tab[data-tab="mine"]', "active"), what="the own works")
        self.wait_text(".ws-status", "«Моя тема» опубликована")

    def test_the_main_view_follows_a_background_chosen_in_the_workshop(self):
        self.boot()
        self.app.wait_for(lambda: self.hero_picture() == ["IMG", PICTURE_URL], what="the space picture")
        self.open()
        self.app.click('.ws-tab[data-tab="editor"]')
        self.app.wait_for(lambda: len(self.app.find(".ws-bg-tile")) == 5, what="the background tiles")

        # "Применить" with a background: the page reads the settings again and the hero follows
        self.app.click('.ws-bg-tile[data-id="b:city.png"]')
        self.set_value(".ws-field select", "Неон", "change")
        applied = {**TEMPLATE, "author": "Tester", "bgId": "b:city.png"}
        self.answer("theme_set", applied)
        self.answer("store_get", {**STORE, "settings": {**SETTINGS, "backgroundId": "b:city.png",
                                                        "userTheme": applied}})
        self.answer("background_get_data_url", FIELD_URL)
        self.forget()
        self.app.click(".ws-actions .mini-btn.primary")
        self.assertEqual(self.wait_sent("theme_set")[0]["theme"]["category"], "Неон")
        self.wait_text(".ws-status", "Тема применена локально")
        self.wait_sent("store_get")
        self.app.wait_for(lambda: self.hero_picture() == ["IMG", FIELD_URL], what="the city picture in the hero")
        self.assertIn({"path": CITY["file"]}, self.sent("background_get_data_url"))
        # the settings read again hold the same theme: the page keeps its copy, category included
        self.escape()
        self.wait_gone(".modal")
        self.open()
        self.app.click('.ws-tab[data-tab="editor"]')
        self.assertEqual(self.js("return document.querySelector('.ws-field select').value"), "Неон")
        self.escape()
        self.wait_gone(".modal")

        # an install whose preview became a new background: the list and the settings both follow
        new = entry("u:workshop-7.png", "workshop 7", "/data/backgrounds/workshop-7.png", False, "Свои")
        self.answer("workshop_install", {"theme": NEON, "backgroundId": new["id"]})
        self.answer("backgrounds_list", BACKGROUNDS + [new])
        self.answer("store_get", {**STORE, "settings": {**SETTINGS, "backgroundId": new["id"], "userTheme": NEON}})
        self.answer("background_get_data_url", PICTURE_URL)
        self.open()
        self.app.wait_for(lambda: len(self.cards()) == 3, what="the cards")
        self.forget()
        self.app.click('.ws-item[data-id="w-1"] .ws-install')
        self.wait_text(".ws-status", "«Неоновая ночь» установлена")
        self.app.wait_for(lambda: {"path": new["file"]} in self.sent("background_get_data_url"),
                          what="the hero asking for the installed picture")
        self.app.wait_for(lambda: self.hero_picture() == ["IMG", PICTURE_URL], what="the installed picture")

    def test_video_backgrounds_in_the_editor(self):
        self.boot(backgrounds_list=BACKGROUNDS + [CLIP])
        self.open()
        self.app.click('.ws-tab[data-tab="editor"]')
        self.app.wait_for(lambda: len(self.app.find(".ws-bg-tile[data-id] img, .ws-bg-tile[data-id] video")) == 5,
                          what="the tiles")
        kinds = self.js("return Object.fromEntries(Array.from(document.querySelectorAll('.ws-bg-tile[data-id]'))"
                        ".map(t => [t.dataset.id, t.querySelector('img, video').tagName]))")
        self.assertEqual(kinds, {"b:space.png": "IMG", "b:city.png": "IMG", "u:sunset.jpg": "IMG",
                                 "u:mine.png": "IMG", "u:clip.MP4": "VIDEO"})
        self.app.click('.ws-bg-tile[data-id="u:clip.MP4"]')
        self.app.wait_for(lambda: self.js("const e = document.querySelector('.ws-preview-bg');"
                                          "return e && e.tagName") == "VIDEO", what="the video preview")

    def test_a_workshop_that_is_not_there_yet(self):
        self.boot(workshop_list=Exception(NOT_YET.format("workshop_list")),
                  theme_set=Exception(NOT_YET.format("theme_set")))
        self.open()
        self.wait_text(".ws-empty", "Ничего не найдено")
        self.assertEqual(self.app.text(".ws-count"), "0 работ")
        self.app.click('.ws-tab[data-tab="mine"]')
        self.wait_text(".ws-empty", "Пока нет работ. Создай тему во вкладке «Создать» и опубликуй!")
        self.app.click('.ws-tab[data-tab="editor"]')
        before = self.token("--accent")
        self.app.click(".ws-actions .mini-btn.primary")
        self.wait_sent("theme_set")
        time.sleep(0.3)
        self.assertFalse(self.present(".ws-status"))
        self.assertEqual(self.token("--accent"), before)

    def test_closing(self):
        self.boot()
        self.open()
        self.escape()
        self.wait_gone(".modal")
        self.open()
        self.app.click(".modal-close")
        self.wait_gone(".modal")
        self.open()
        self.press_at(640, 20, ctrl=True)  # a primary press with Ctrl on the veil: stays
        # A secondary press, as the engine reports it (a real one would open the web view's own
        # context menu, which takes the presses after it).
        self.js("""const veil = document.querySelector('.modal-veil');
            veil.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, button: 2, pointerType: 'mouse'}));
            veil.dispatchEvent(new PointerEvent('pointerup', {bubbles: true, button: 2, pointerType: 'mouse'}));""")
        time.sleep(0.3)
        self.assertTrue(self.present(".modal"))
        self.press_at(640, 20)
        self.wait_gone(".modal")


if __name__ == "__main__":
    unittest.main()
