"""The page in the real program: start-up conversation, sign-in, main view, play bar, sign-out.

The page boots as soon as the window opens, before a test can speak to the program; so each
case first puts its answers in place (e2e_answer), then reloads the page and watches what it
sends (e2e_calls) and draws.
"""
import time
import unittest

import harness
import pagecase
from harness import NO_UPDATE, SESSION, STORE

MIB = 1024 * 1024

# Every command the page may send at start-up or on these screens, with the reply it gets
# unless a case says otherwise.
BASE_ANSWERS = {
    "store_get": STORE,
    "skin_get": {"pngBase64": "", "model": "classic"},
    "backgrounds_list": [],
    "auth_restore": None,
    "update_check": NO_UPDATE,
    "app_set_last_server": None,
    "auth_logout": None,
}


class PageCase(pagecase.ProgramCase):
    """One program for the class; each test reboots the page with its own answers."""

    BASE_ANSWERS = BASE_ANSWERS

    def calls(self, clear=False):
        return self.app.invoke("e2e_calls", {"clear": clear})["value"]

    def boot(self, **answers):
        """Reloads the page with BASE_ANSWERS overridden by `answers` (an Exception value rejects)."""
        self.answer_all(answers)
        self.calls(clear=True)
        # The old page may still answer for a moment after the reload: wait for the new one.
        self.app.execute("window.__leaving = true; location.reload()")
        self.app.wait_for(lambda: self.app.execute("return !window.__leaving && !!document.querySelector('.shell')"),
                          what="the page to leave the boot screen")


class StartUp(PageCase):
    def test_boot_order_of_commands(self):
        self.boot()
        self.app.wait_for(lambda: self.app.find(".login-veil"), what="the sign-in view")
        calls = self.app.wait_for(lambda: (lambda c: c if "app_version" in c else None)(self.calls()),
                                  what="the title bar's commands")
        self.assertEqual(calls[:5], ["store_get", "skin_get", "backgrounds_list", "auth_restore", "update_check"])
        self.assertLess(calls.index("win_is_maximized"), calls.index("app_version"))
        self.assertGreater(calls.index("win_is_maximized"), calls.index("auth_restore"))

    def test_a_failed_store_read_leaves_the_boot_screen_with_a_toast(self):
        self.boot(store_get=Exception("Хранилище недоступно"), auth_restore=Exception("command not built yet"))
        self.app.wait_for(lambda: self.app.find(".login-veil"), what="the sign-in view")
        self.wait_text(".toast", "Хранилище недоступно")
        # the rest of the start-up still ran
        self.assertEqual(self.calls()[:5], ["store_get", "skin_get", "backgrounds_list", "auth_restore", "update_check"])

    def test_title_bar(self):
        self.boot()
        self.wait_text(".titlebar-label", "VELKORAN LAUNCHER · " + harness.project_version())
        labels = self.app.execute(
            "return Array.from(document.querySelectorAll('.winbtns .winbtn')).map(b => b.getAttribute('aria-label'))")
        self.assertEqual(labels, ["Свернуть", "Развернуть", "Закрыть"])
        self.assertTrue(self.has_class(".winbtns .winbtn:last-child", "danger"))
        self.assertEqual(self.app.execute("return document.querySelectorAll('.brand-dot svg rect').length"), 3)

    def test_update_banner_offers_and_reports_a_failed_install(self):
        self.boot(update_check={"available": True, "current": "1.5.4",
                                "info": {"version": "1.6.0", "url": "https://x.invalid/l", "notes": "", "sha256": ""}},
                  update_install=Exception("загрузка обновления: HTTP 404"))
        self.app.wait_for(lambda: self.app.find(".update-banner"), what="the update banner")
        self.assertEqual(self.app.text(".update-banner span"), "Доступна версия 1.6.0")
        self.app.click(".update-banner .mini-btn.primary")
        self.wait_text(".toast", "загрузка обновления: HTTP 404")
        self.wait_text(".update-banner .mini-btn.primary", "Обновить")
        self.app.click(".update-banner .mini-btn:not(.primary)")
        self.app.wait_for(lambda: not self.app.find(".update-banner"), what="the banner to go")


class TitleBarWindow(unittest.TestCase):
    """The title bar moves and maximises the window itself; needs a window manager."""

    @classmethod
    def setUpClass(cls):
        cls.display = harness.Display(window_manager=True).__enter__()
        cls.app = harness.Launcher(cls.display).__enter__()
        cls.app.wait_for(lambda: cls.app.find(".titlebar"), what="the title bar")

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)
        cls.display.__exit__(None, None, None)

    def double_press(self, x, y):
        self.app._request("POST", self.app._s("/actions"), {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
                {"type": "pointerMove", "origin": "viewport", "x": x, "y": y},
                {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
                {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})

    def test_double_press_on_the_bar_toggles_maximise_but_not_on_its_buttons(self):
        app = self.app
        normal = app.window_rect()
        self.double_press(400, 20)
        app.wait_for(lambda: app.window_rect()["width"] > normal["width"], what="the window to maximise")
        self.double_press(400, 20)
        app.wait_for(lambda: app.window_rect()["width"] == normal["width"]
                     and app.execute("return innerWidth") == normal["width"], what="the window to restore")
        # a double press on the maximise button is two presses of the button, nothing else; the
        # window must not grow between them, or the second press lands where the button was
        app.invoke("e2e_answer", {"cmd": "win_maximize", "value": None})
        self.addCleanup(app.invoke, "e2e_answer", {"cmd": "win_maximize"})
        app.invoke("e2e_calls", {"clear": True})
        x = app.execute("const r = document.querySelectorAll('.winbtn')[1].getBoundingClientRect();"
                        "return Math.round(r.left + r.width / 2)")
        self.double_press(x, 20)
        app.wait_for(lambda: app.invoke("e2e_calls")["value"].count("win_maximize") == 2, what="two win_maximize")


class SignIn(PageCase):
    def setUp(self):
        self.boot()
        self.app.wait_for(lambda: self.app.find(".login-dock-form"), what="the sign-in form")

    def error(self):
        return self.app.text(".login-dock-error")

    def submit(self):
        self.app.click(".login-dock-btn")

    def test_texts_of_the_screen(self):
        self.assertEqual(self.app.text(".login-hero h1"), "Velkoran Create")
        self.assertEqual(self.app.text(".login-hero .hero-chip"), "1.21.1 · NeoForge")
        self.assertTrue(self.app.text(".hero-sub").startswith("Войдите через аккаунт "))
        self.assertTrue(self.app.text(".hero-sub").endswith(" для запуска"))
        self.assertEqual(self.app.texts(".login-mode-btn"), ["Вход", "Регистрация"])
        self.assertEqual(self.app.text(".login-dock-btn"), "ВОЙТИ")
        self.app.click(".login-mode-btn:nth-child(2)")
        self.wait_text(".login-dock-btn", "СОЗДАТЬ")
        self.assertEqual(self.app.text(".hero-sub"), "Создайте аккаунт сразу в лаунчере")
        self.assertEqual(len(self.app.find(".login-dock-input.short")), 1)
        self.shot("page-register.png")

    def test_validation_texts_and_nothing_sent(self):
        self.assertIsNone(self.error())
        self.submit()
        self.wait_text(".login-dock-error", "Введите игровой ник.")
        self.set_input("input[name=nick]", "   ")
        self.submit()
        self.wait_text(".login-dock-error", "Введите игровой ник.")
        self.set_input("input[name=nick]", "Player")
        self.submit()
        self.wait_text(".login-dock-error", "Введите пароль.")
        self.app.click(".login-mode-btn:nth-child(2)")
        self.app.wait_for(lambda: self.error() is None, what="the mode switch to clear the message")
        self.set_input("input[name=password]", "abc")
        self.set_input("input[name=repeat]", "xyz")
        self.submit()
        self.wait_text(".login-dock-error", "Пароль должен быть не короче 4 символов.")
        self.set_input("input[name=password]", "abcd")
        self.set_input("input[name=repeat]", "abce")
        self.submit()
        self.wait_text(".login-dock-error", "Пароли не совпадают.")
        sent = self.calls()
        self.assertNotIn("auth_login", sent)
        self.assertNotIn("auth_register", sent)

    def test_nick_takes_at_most_sixteen_characters(self):
        self.app.type("input[name=nick]", "abcdefghijklmnopqrstu")
        self.assertEqual(self.app.execute("return document.querySelector('input[name=nick]').value"),
                         "abcdefghijklmnop")

    def test_refused_and_failed_sign_in_show_the_text_and_free_the_form(self):
        self.set_input("input[name=nick]", " Player ")
        self.set_input("input[name=password]", "secret")
        self.answer("auth_login", {"ok": False, "error": "Неверный ник или пароль"})
        self.submit()
        self.wait_text(".login-dock-error", "Неверный ник или пароль")
        self.wait_text(".login-dock-btn", "ВОЙТИ")
        self.answer("auth_login", {"ok": False})
        self.submit()
        self.wait_text(".login-dock-error", "Ошибка входа")
        # a call that fails as a call
        self.answer("auth_login", error="command not built yet")
        self.submit()
        self.wait_text(".login-dock-error", "command not built yet")
        self.wait_text(".login-dock-btn", "ВОЙТИ")
        self.assertFalse(self.app.execute("return document.querySelector('.login-dock-btn').disabled"))
        # typed values survive every failure
        self.assertEqual(self.app.execute("return document.querySelector('input[name=nick]').value"), " Player ")

    def test_failed_registration_call_frees_the_form(self):
        self.app.click(".login-mode-btn:nth-child(2)")
        self.set_input("input[name=nick]", "Player")
        self.set_input("input[name=password]", "abcd")
        self.set_input("input[name=repeat]", "abcd")
        self.answer("auth_register", error="Command auth_register not found")
        self.submit()
        self.wait_text(".login-dock-error", "Command auth_register not found")
        self.wait_text(".login-dock-btn", "СОЗДАТЬ")

    def test_success_switches_to_the_main_view(self):
        self.set_input("input[name=nick]", "Tester")
        self.set_input("input[name=password]", "x")
        self.answer("auth_login", {"ok": True, "auth": SESSION})
        self.submit()
        self.app.wait_for(lambda: self.app.find(".hero"), what="the main view")
        self.assertEqual(self.app.texts(".hero-spec")[0], "Игрок: Tester")

    def test_the_sign_in_view_leaves_before_the_main_view_enters(self):
        self.app.wait_for(lambda: self.app.execute(
            "return getComputedStyle(document.querySelector('.view-switch')).opacity") == "1",
            what="the sign-in view's entry to end")
        # Every painted frame from now on: which view is there and how opaque its container is.
        self.app.execute("""window.__frames = [];
            const look = () => {
              const login = document.querySelector('.view-switch'), main = document.querySelector('.body');
              window.__frames.push({t: performance.now(), login: !!login, main: !!main,
                opacity: Number(getComputedStyle(login || main).opacity)});
              if (!main || window.__frames.filter((f) => f.main).length < 40) requestAnimationFrame(look);
            };
            requestAnimationFrame(look);""")
        self.set_input("input[name=nick]", "Tester")
        self.set_input("input[name=password]", "x")
        self.answer("auth_login", {"ok": True, "auth": SESSION})
        self.submit()
        self.app.wait_for(lambda: len([f for f in self.app.execute("return window.__frames") if f["main"]]) >= 40,
                          what="the main view's entry")
        frames = self.app.execute("return window.__frames")
        self.assertFalse([f for f in frames if f["login"] and f["main"]], "both views at once")
        leaving = [f for f in frames if f["login"] and f["opacity"] < 1]
        entering = [f for f in frames if f["main"]]
        self.assertTrue(leaving, "the sign-in view fades out")
        # the exit (0.22 s) runs to its end before the main view starts its entry (0.28 s) from transparent
        self.assertGreater(entering[0]["t"] - leaving[0]["t"], 150)
        self.assertLess(entering[0]["opacity"], 0.5)
        self.assertEqual(entering[-1]["opacity"], 1)


class MainView(PageCase):
    def setUp(self):
        self.boot(auth_restore=SESSION)
        self.app.wait_for(lambda: self.app.find(".hero .play-btn"), what="the main view")

    def emit(self, *events):
        self.assertTrue(self.app.emit_from_worker(list(events))["ok"])

    def play_text(self):
        return self.app.text(".play-btn")

    def test_texts_of_the_main_view(self):
        self.assertEqual(self.app.text(".hero .hero-chip"), "1.21.1 · NeoForge")
        self.assertEqual(self.app.text(".hero h1"), "Velkoran Create")
        self.assertEqual(self.app.text(".hero .hero-sub"), "Индустриальная сборка · 163 мода")
        self.assertEqual(self.app.texts(".hero-spec"), ["Игрок: Tester", "Память: 4 ГБ"])
        self.assertEqual(self.play_text(), "ИГРАТЬ")
        self.assertEqual(self.app.execute(
            "return Array.from(document.querySelectorAll('.playbar .icon-btn')).map(b => b.title)"),
            ["Сменить фон", "Настройки"])
        self.assertTrue(self.has_class(".server-chip", "active"))
        self.assertEqual(len(self.app.find(".avatar-face")), 1)
        self.assertEqual(len(self.app.find(".progress-wrap")), 0)
        self.shot("page-main.png")

    def test_selecting_the_server_tells_the_back_end(self):
        self.calls(clear=True)
        self.app.click(".server-chip")
        self.app.wait_for(lambda: "app_set_last_server" in self.calls(), what="app_set_last_server")

    def test_play_bar_follows_the_game_events(self):
        self.emit(("game:progress", {"stage": "Проверка Java", "file": None, "done": 1, "total": 5, "speed": 0}))
        self.wait_text(".progress-text span:last-child", "20%")
        self.assertEqual(self.app.text(".progress-text span:first-child"), "Проверка Java")
        self.assertEqual(self.play_text(), "ЗАГРУЗКА…")
        self.assertTrue(self.has_class(".play-btn", "busy"))
        self.assertTrue(self.app.execute("return document.querySelector('.play-btn').disabled"))

        self.emit(("game:progress", {"stage": "Java", "file": None, "done": 8 * MIB, "total": 32 * MIB,
                                     "speed": 3 * MIB + MIB // 2}))
        self.wait_text(".progress-text span:last-child", "25% · 3.5 МБ/с · 8.0 МБ / 32.0 МБ")
        self.assertEqual(self.app.execute("return document.querySelector('.progress-bar i').style.width"), "25%")

        self.emit(("game:state", "running"), ("game:progress", {"stage": "done", "file": None, "done": 1,
                                                               "total": 1, "speed": 0}))
        self.wait_text(".play-btn", "В ИГРЕ")
        time.sleep(0.3)
        self.assertTrue(self.has_class(".play-btn", "live"))
        self.assertEqual(len(self.app.find(".progress-wrap")), 0)
        self.assertEqual(self.play_text(), "В ИГРЕ")

        self.emit(("game:state", "idle"), ("game:exit", 0))
        self.wait_text(".play-btn", "ИГРАТЬ")
        self.assertEqual(len(self.app.find(".progress-wrap")), 0)

        self.emit(("game:error", "Игра аварийно закрылась с кодом 1."))
        self.wait_text(".toast", "Игра аварийно закрылась с кодом 1.")
        self.assertEqual(self.play_text(), "ИГРАТЬ")

    def test_launch_replies(self):
        self.answer("game_launch", {"ok": False, "error": "Игра уже запущена"})
        self.app.click(".play-btn")
        self.wait_text(".toast", "Игра уже запущена")
        self.wait_text(".play-btn", "ИГРАТЬ")

        self.answer("game_launch", error="Command game_launch not found")
        self.app.click(".play-btn")
        self.wait_text(".toast", "Command game_launch not found")
        self.wait_text(".play-btn", "ИГРАТЬ")

        self.answer("game_launch", {"ok": True})
        self.app.click(".play-btn")
        self.wait_text(".play-btn", "ЗАГРУЗКА…")
        self.assertEqual(self.app.text(".progress-text span:first-child"), "Подготовка")
        self.assertEqual(self.app.text(".progress-text span:last-child"), "0%")
        self.emit(("game:error", "Не удалось скачать конфиги: HTTP 500"))
        self.wait_text(".play-btn", "ИГРАТЬ")
        self.wait_text(".toast", "Не удалось скачать конфиги: HTTP 500")

    def test_sign_out(self):
        self.answer("auth_logout", error="Command auth_logout not found")
        self.app.click(".avatar-logout")
        time.sleep(0.5)
        self.assertTrue(self.app.find(".hero"))
        self.answer("auth_logout", None)
        self.calls(clear=True)
        self.app.click(".avatar-logout")
        self.app.wait_for(lambda: self.app.find(".login-veil") and not self.app.find(".hero"),
                          what="the sign-in view")
        self.assertIn("auth_logout", self.calls())
        self.assertEqual(self.app.execute("return document.querySelector('input[name=nick]').value"), "")


class PlayerAndMemoryRow(PageCase):
    """The hero's row of the player's name and the game's memory, in the real program's styles."""

    def show(self, nick, memory_mb):
        self.boot(auth_restore={**SESSION, "nick": nick},
                  store_get={**STORE, "settings": {**harness.SETTINGS, "memoryMb": memory_mb}})
        self.app.wait_for(lambda: self.app.find(".hero .play-btn"), what="the main view")
        return self.app.texts(".hero-specs .hero-spec")

    def test_items_follow_the_nick_and_the_memory(self):
        cases = [
            ("Tester", 4096, ["Игрок: Tester", "Память: 4 ГБ"]),
            ("", 4096, ["Память: 4 ГБ"]),
            ("Tester", 0, ["Игрок: Tester"]),
            ("", 0, []),
            ("Tester", 1536, ["Игрок: Tester", "Память: 2 ГБ"]),   # a half goes up
        ]
        for nick, memory_mb, items in cases:
            with self.subTest(nick=nick, memory_mb=memory_mb):
                self.assertEqual(self.show(nick, memory_mb), items)
                self.assertEqual(len(self.app.find(".hero-specs")), 1)

    def test_the_stylesheet_draws_the_row(self):
        self.show("Tester", 4096)
        look = self.app.execute("""
            const row = getComputedStyle(document.querySelector('.hero-specs'));
            const item = getComputedStyle(document.querySelector('.hero-spec'));
            const bold = getComputedStyle(document.querySelector('.hero-spec b'));
            const root = getComputedStyle(document.documentElement);
            return {display: row.display, wrap: row.flexWrap, gap: row.columnGap, top: row.marginTop,
                    size: item.fontSize, family: item.fontFamily, radius: item.borderTopLeftRadius,
                    border: item.borderTopWidth + ' ' + item.borderTopStyle, padding: item.padding,
                    boldWeight: bold.fontWeight, boldColour: bold.color,
                    txt: root.getPropertyValue('--txt').trim()};""")
        self.assertEqual((look["display"], look["wrap"], look["gap"], look["top"]), ("flex", "wrap", "8px", "14px"))
        self.assertEqual(look["size"], "11.5px")
        self.assertIn("monospace", look["family"])
        self.assertEqual(look["radius"], "6px")
        self.assertEqual(look["border"], "1px solid")
        self.assertEqual(look["padding"], "5px 10px")
        self.assertEqual(look["boldWeight"], "600")
        self.assertEqual(look["txt"], "#f3f4f6")
        self.assertEqual(look["boldColour"], "rgb(243, 244, 246)")


if __name__ == "__main__":
    unittest.main()
