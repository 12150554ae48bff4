// The page's one way to the back end: named commands with argument objects, and events.
// The program injects the page channel `window.__velkoran` before the page's scripts run;
// without it (unit tests, a plain browser) every call rejects and no event ever arrives.
import type {
  AuthResult,
  AuthState,
  BackgroundEntry,
  LaunchResult,
  ProgressPayload,
  Settings,
  SkinImage,
  SkinPayloadIn,
  StoreShape,
  ThemeChoice,
  UpdateStatus,
  UserTheme,
  WorkshopItem,
} from "./types";

export interface PageChannel {
  invoke(cmd: string, args: object): Promise<unknown>;
  listen(event: string, fn: (payload: unknown) => void): unknown;
}

declare global {
  interface Window {
    __velkoran?: PageChannel;
  }
}

export const NO_CHANNEL_TEXT = "Нет связи с программой";

function channel(): PageChannel | undefined {
  return typeof window === "undefined" ? undefined : window.__velkoran;
}

/** The text of a failure: the back end rejects with plain strings; anything else is converted. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason === undefined || reason === null) return "";
  try {
    return JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}

/**
 * A reply, handed on in a task of its own. The web view may run a reply's continuations at the
 * next microtask checkpoint, and that can fall inside the player's own input event: a state
 * change made there takes the event's urgency and is drawn at once, before the page's handler
 * has read the field, so a controlled field is drawn back to its old value and the player's
 * choice is lost. Settled from a task of its own, a reply never lands inside an event.
 */
export function inOwnTask<T>(reply: Promise<T>): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    reply.then(
      (value) => setTimeout(() => resolve(value), 0),
      (reason) => setTimeout(() => reject(reason), 0),
    );
  });
}

/** Sends one command; resolves with the reply's JSON value, rejects with a text. Never throws. */
export function invoke<T>(cmd: string, args: object = {}): Promise<T> {
  const ch = channel();
  if (!ch || typeof ch.invoke !== "function") return Promise.reject(NO_CHANNEL_TEXT);
  try {
    return inOwnTask(
      Promise.resolve(ch.invoke(cmd, args)).then(
        (value) => value as T,
        (reason) => Promise.reject(errorText(reason)),
      ),
    );
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

/** Subscribes for the page's whole life; the subscription is never ended. */
export function listen<T>(event: string, fn: (payload: T) => void): void {
  const ch = channel();
  if (!ch || typeof ch.listen !== "function") return;
  try {
    const r = ch.listen(event, (payload) => fn(payload as T));
    // A channel may answer the subscription with a promise; its failure has nobody to tell.
    if (r && typeof (r as Promise<unknown>).catch === "function") (r as Promise<unknown>).catch(() => {});
  } catch {
    // No events for this page, as without a channel.
  }
}

/** The shell's file-asset URL of a local path; the views only look at how it ends. */
export function fileAssetUrl(path: string): string {
  return "asset://localhost/" + encodeURIComponent(path);
}

export const CommandBridge = {
  win: {
    minimize: () => invoke<null>("win_minimize"),
    maximize: () => invoke<null>("win_maximize"),
    close: () => invoke<null>("win_close"),
    isMaximized: () => invoke<boolean>("win_is_maximized"),
    onMaximized: (fn: (maximized: boolean) => void) => listen<boolean>("win:maximized", fn),
  },
  store: {
    get: () => invoke<StoreShape>("store_get"),
    setSettings: (patch: Partial<Settings>) => invoke<Settings>("store_set_settings", { patch }),
  },
  skin: {
    get: () => invoke<SkinImage>("skin_get"),
    set: (payload: SkinPayloadIn) => invoke<SkinImage | null>("skin_set", { payload }),
    setModel: (model: string) => invoke<SkinImage>("skin_set_model", { model }),
    reset: () => invoke<SkinImage>("skin_reset"),
    // The back end changed the skin by itself (the site's skin after a sign-in); skin_get tells which.
    onChanged: (fn: () => void) => listen<null>("skin:changed", () => fn()),
  },
  backgrounds: {
    list: () => invoke<BackgroundEntry[]>("backgrounds_list"),
    add: () => invoke<BackgroundEntry | null>("backgrounds_add"),
    remove: (id: string) => invoke<BackgroundEntry[]>("backgrounds_remove", { id }),
    getDataUrl: (path: string) => invoke<string | null>("background_get_data_url", { path }),
  },
  app: {
    version: () => invoke<string>("app_version"),
    pickJava: () => invoke<string | null>("app_pick_java"),
    setLastServer: (id: string) => invoke<null>("app_set_last_server", { id }),
    openExternal: (url: string) => invoke<null>("app_open_external", { url }),
    openGameDir: () => invoke<null>("app_open_game_dir"),
    getGameDir: () => invoke<string>("app_get_game_dir"),
    pickGameDir: () => invoke<string | null>("app_pick_game_dir"),
    resetGameDir: () => invoke<string>("app_reset_game_dir"),
    getDiskFree: (path: string) => invoke<number | null>("app_get_disk_free", { path }),
    getSystemMemory: () => invoke<number>("app_get_system_memory"),
    migrateGameDir: (src: string, dst: string) => invoke<null>("app_migrate_game_dir", { src, dst }),
    updateCheck: () => invoke<UpdateStatus>("update_check"),
    updateInstall: () => invoke<null>("update_install"),
  },
  auth: {
    login: (nick: string, password: string) => invoke<AuthResult>("auth_login", { nick, password }),
    register: (nick: string, password: string) => invoke<AuthResult>("auth_register", { nick, password }),
    restore: () => invoke<AuthState | null>("auth_restore"),
    logout: () => invoke<null>("auth_logout"),
  },
  theme: {
    get: () => invoke<UserTheme | null>("theme_get"),
    set: (theme: UserTheme) => invoke<UserTheme>("theme_set", { theme }),
    reset: () => invoke<null>("theme_reset"),
    export: () => invoke<string>("theme_export"),
    import: () => invoke<ThemeChoice>("theme_import"),
  },
  workshop: {
    list: () => invoke<WorkshopItem[]>("workshop_list"),
    publish: (item: WorkshopItem) => invoke<WorkshopItem>("workshop_publish", { item }),
    install: (id: string) => invoke<ThemeChoice>("workshop_install", { id }),
    uninstall: (id: string) => invoke<null>("workshop_uninstall", { id }),
    like: (id: string) => invoke<WorkshopItem[]>("workshop_like", { id }),
  },
  game: {
    launch: () => invoke<LaunchResult>("game_launch"),
    onProgress: (fn: (p: ProgressPayload) => void) => listen<ProgressPayload>("game:progress", fn),
    onState: (fn: (s: string) => void) => listen<string>("game:state", fn),
    onLog: (fn: (line: string) => void) => listen<string>("game:log", fn),
    onExit: (fn: (code: number | null) => void) => listen<number | null>("game:exit", fn),
    onError: (fn: (text: string) => void) => listen<string>("game:error", fn),
  },
};

/** Window services of the shell itself (not program commands): dragging and the maximise toggle. */
export const ShellWindow = {
  startDragging: () => invoke<null>("plugin:window|start_dragging"),
  toggleMaximize: () => invoke<null>("plugin:window|internal_toggle_maximize"),
};
