import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState } from "react";
import { takeStoreReply } from "../boot";
import { CommandBridge, errorText, fileAssetUrl } from "../bridge";
import { applyPalette, themePalette } from "../palettes";
import { INITIAL_PLAY, nextPlay } from "../playState";
import { serverById } from "../servers";
import { themeAfterReload } from "../workshop";
import {
  emptyStore,
  type AuthState,
  type BackgroundEntry,
  type OverlayName,
  type Settings,
  type SkinImage,
  type StoreShape,
  type UserTheme,
} from "../types";
import { SignInScreen } from "./SignInScreen";
import { TitleBar } from "./TitleBar";
import { loadMainViewParts, useMainViewParts } from "./useMainViewParts";
import { ViewSwitch, type SwitchedView } from "./ViewSwitch";

const TOAST_MS = 6000;
const LAUNCH_FAILED = "Не удалось запустить игру";

// The views' entries and exits (keyframes in the stylesheet): the main view slides in from 10 px
// to the left and fades out, the sign-in view fades in and fades out shrinking a little.
const MAIN_VIEW = {
  enter: "mainViewIn .28s ease-out backwards",
  exit: "mainViewOut .28s ease-out forwards",
  exitMs: 280,
};
const SIGN_IN_VIEW = {
  enter: "signInViewIn .22s ease-out backwards",
  exit: "signInViewOut .22s ease-out forwards",
  exitMs: 220,
};

interface UpdateOffer {
  version: string;
  notes: string;
}

function ignore() {}

function prefetchMainView() {
  loadMainViewParts().catch(ignore);
}

function BootScreen() {
  return (
    <div className="boot">
      <div className="boot-brand">
        VELKORAN <span>LAUNCHER</span>
      </div>
      <div className="boot-bar">
        <i />
      </div>
    </div>
  );
}

export function AppRoot() {
  const [store, setStore] = useState<StoreShape | null>(null);
  const [skin, setSkin] = useState<SkinImage | null>(null);
  const [backgrounds, setBackgrounds] = useState<BackgroundEntry[]>([]);
  const [serverId, setServerId] = useState("create");
  const [overlay, setOverlay] = useState<OverlayName | null>(null);
  const [play, playEvent] = useReducer(nextPlay, INITIAL_PLAY);
  const [toast, setToast] = useState<string | null>(null);
  const [auth, setAuth] = useState<AuthState | null>(null);
  const [booting, setBooting] = useState(true);
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [installing, setInstalling] = useState(false);
  const started = useRef(false);

  const refreshBackgrounds = useCallback(() => {
    CommandBridge.backgrounds.list().then((list) => {
      if (Array.isArray(list)) setBackgrounds(list);
    }, ignore);
  }, []);

  // Start-up, once: the store first, the game and skin events at once, then skin, backgrounds and the
  // saved session, and the update check last. It starts as soon as the root is mounted, before
  // the boot screen is first painted, so that painting does not hold the conversation up.
  useLayoutEffect(() => {
    if (started.current) return;
    started.current = true;
    const storeReply = takeStoreReply();
    CommandBridge.game.onProgress((payload) => playEvent({ kind: "progress", payload }));
    CommandBridge.game.onState((payload) => playEvent({ kind: "state", payload }));
    CommandBridge.game.onExit(() => playEvent({ kind: "exit" }));
    CommandBridge.game.onError((payload) => {
      playEvent({ kind: "error" });
      setToast(errorText(payload));
    });
    // The site's skin, fetched after a sign-in, registration or restore once the skin changes
    // before it have reached the site, arrives after the account's reply.
    CommandBridge.skin.onChanged(() => CommandBridge.skin.get().then((s) => setSkin(s ?? null), ignore));
    storeReply
      .then(
        (s) => {
          if (s === null || typeof s !== "object") throw "";
          // A saved session will most likely be restored: fetch the main view meanwhile.
          if (s.auth) loadMainViewParts().catch(ignore);
          setStore(s);
          setServerId(typeof s.lastServer === "string" ? s.lastServer : "");
        },
        (reason: string) => {
          // Without the store the page still offers sign-in, on an empty copy.
          setStore(emptyStore());
          setToast(reason);
        },
      )
      .catch(() => setStore(emptyStore()))
      .then(() => {
        CommandBridge.skin.get().then((s) => setSkin(s ?? null), ignore);
        refreshBackgrounds();
        // A failed session check means no session, as a null answer does.
        return CommandBridge.auth.restore().then((a) => a ?? null, () => null);
      })
      // Booting lasts until the view to show can be drawn.
      .then((a) => (a ? loadMainViewParts().then(() => a, () => a) : a))
      .then((a) => {
        setAuth(a);
        setBooting(false);
        CommandBridge.app.updateCheck().then((status) => {
          if (status && status.available === true && status.info) {
            setOffer({ version: status.info.version, notes: status.info.notes ?? "" });
          }
        }, ignore);
      });
  }, [refreshBackgrounds]);

  // The interface's colours follow the user theme, else the chosen background's category.
  // During boot the stylesheet's own values show.
  const userTheme = store ? store.settings.userTheme : null;
  const chosenBackground = store ? store.settings.backgroundId : "";
  const themed = !booting && store !== null;
  useEffect(() => {
    if (themed) applyPalette(themePalette(userTheme, chosenBackground, backgrounds));
  }, [themed, userTheme, chosenBackground, backgrounds]);

  // The toast stays six seconds from its latest change.
  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  const selectServer = (id: string) => {
    setServerId(id);
    CommandBridge.app.setLastServer(id).catch(ignore);
  };

  const launch = () => {
    playEvent({ kind: "play" });
    CommandBridge.game.launch().then(
      (reply) => {
        if (reply && reply.ok === true) return;
        playEvent({ kind: "refused" });
        setToast(reply && typeof reply.error === "string" ? reply.error : LAUNCH_FAILED);
      },
      (reason: string) => {
        // A launch call that fails outright goes back to idle like a refusal.
        playEvent({ kind: "refused" });
        setToast(reason !== "" ? reason : LAUNCH_FAILED);
      },
    );
  };

  // The main view's code arrives in its own chunk; the sign-in view shows until it is there.
  const parts = useMainViewParts(auth !== null || overlay !== null);

  const signOut = () => {
    CommandBridge.auth.logout().then(() => setAuth(null), ignore);
  };

  const changeSettings = (patch: Partial<Settings>) => {
    CommandBridge.store.setSettings(patch).then((settings) => {
      if (settings && typeof settings === "object") setStore((s) => (s ? { ...s, settings } : s));
    }, ignore);
  };

  // After a workshop action that also chose a background: the list first (an install may have
  // added the picture), then the settings, so the hero finds the new background in the list.
  const reloadSettings = () => {
    const list = CommandBridge.backgrounds.list().then((l) => (Array.isArray(l) ? l : null), () => null);
    const fresh = CommandBridge.store.get().then((s) => s, () => null);
    Promise.all([list, fresh]).then(([l, s]) => {
      if (l) setBackgrounds(l);
      if (!s || typeof s !== "object" || !s.settings || typeof s.settings !== "object") return;
      setStore((prev) =>
        prev
          ? {
              ...prev,
              settings: { ...s.settings, userTheme: themeAfterReload(prev.settings.userTheme, s.settings.userTheme ?? null) },
            }
          : prev,
      );
    });
  };

  const setUserTheme = (theme: UserTheme | null) =>
    setStore((s) => (s ? { ...s, settings: { ...s.settings, userTheme: theme } } : s));

  const installUpdate = () => {
    setInstalling(true);
    // On success the program replaces itself and this page ends unanswered.
    CommandBridge.app.updateInstall().catch((reason: string) => {
      setToast(reason);
      setInstalling(false);
    });
  };

  if (booting || store === null) return <BootScreen />;

  const settings = store.settings;
  const server = serverById(serverId);
  const background = backgrounds.find((b) => b.id === settings.backgroundId) ?? backgrounds[0] ?? null;
  const bgFile = background ? background.file : null;
  const bgUrl = bgFile !== null ? fileAssetUrl(bgFile) : null;
  const bgId = background ? background.id : null;

  const view: SwitchedView =
    auth && parts
      ? {
          key: "main",
          className: "body",
          ...MAIN_VIEW,
          node: (
            <>
              <parts.ServerSidebar current={serverId} onSelect={selectServer}
                skinBase64={skin ? skin.pngBase64 : null} onProfile={() => setOverlay("skin")} onLogout={signOut} />
              <main className="stage">
                <parts.MainHero server={server} bgUrl={bgUrl} bgId={bgId} bgFile={bgFile}
                  nickname={auth.nick ?? ""} memoryMb={settings.memoryMb ?? 0}>
                  <parts.PlayBar state={play.state} progress={play.progress} onPlay={launch}
                    onSettings={() => setOverlay("settings")} onBackgrounds={() => setOverlay("backgrounds")}
                    onWorkshop={() => setOverlay("workshop")} />
                </parts.MainHero>
              </main>
            </>
          ),
        }
      : {
          key: "login",
          className: "view-switch",
          ...SIGN_IN_VIEW,
          node: <SignInScreen bgUrl={bgUrl} bgFile={bgFile} version={server.version} onAuthed={setAuth} />,
          // A player who starts on the form will soon want the main view.
          handlers: { onPointerDownCapture: prefetchMainView, onKeyDownCapture: prefetchMainView },
        };

  return (
    <div className="shell">
      <TitleBar />
      <ViewSwitch view={view} />
      {offer && (
        <div className="update-banner">
          <span>
            Доступна версия {offer.version}
            {offer.notes !== "" ? ` — ${offer.notes}` : ""}
          </span>
          <button className="mini-btn primary" disabled={installing} onClick={installUpdate}>
            {installing ? "Обновляю…" : "Обновить"}
          </button>
          <button className="mini-btn" onClick={() => setOffer(null)}>✕</button>
        </div>
      )}
      {overlay !== null && parts !== null && <parts.OverlayHost
        open={overlay}
        signedIn={auth !== null}
        settings={settings}
        skin={skin}
        authNick={auth ? auth.nick : null}
        onSettingsChange={changeSettings}
        onSkinChange={setSkin}
        onBackgroundApply={(id) => {
          refreshBackgrounds();
          changeSettings({ backgroundId: id });
        }}
        onBackgroundsClose={() => {
          refreshBackgrounds();
          setOverlay(null);
        }}
        onThemeApply={(theme) => setUserTheme(theme)}
        onThemeReset={() => setUserTheme(null)}
        onStoredSettingsChange={reloadSettings}
        onOpenWorkshop={() => setOverlay("workshop")}
        onClose={() => setOverlay(null)}
      />}
      {toast ? <div className="toast">{toast}</div> : null}
    </div>
  );
}
