// Records as the back end answers them (member names are the JSON ones).

/** The twelve colour members of a theme. */
export interface Palette {
  bg: string;
  panel: string;
  panel2: string;
  line: string;
  line2: string;
  line3: string;
  chip: string;
  chipHover: string;
  accent: string;
  accentHover: string;
  accentSoft: string;
  cyan: string;
}

export interface UserTheme extends Palette {
  name: string;
  author: string;
  bgId: string | null;
}

export interface Settings {
  nickname: string;
  authUrl: string;
  backgroundId: string;
  scene: string;
  userTheme: UserTheme | null;
  javaPath: string | null;
  memoryMb: number;
  jvmArgs: string;
  resolutionW: number;
  resolutionH: number;
  fullscreen: boolean;
  serverAddress: string;
  autoJoin: boolean;
  closeOnPlay: boolean;
  gameDir: string | null;
}

export interface AuthState {
  token: string;
  nick: string;
  uuid: string;
}

export interface Skin {
  model: string;
  file: string | null;
}

export interface BgRef {
  id: string;
  name: string;
  file: string;
}

export interface StoreShape {
  settings: Settings;
  skin: Skin | null;
  backgrounds: BgRef[];
  lastVersion: string;
  lastServer: string;
  auth: AuthState | null;
}

export interface BackgroundEntry {
  id: string;
  name: string;
  file: string;
  builtin: boolean;
  category: string;
}

export interface SkinImage {
  pngBase64: string;
  model: string;
}

export interface AuthResult {
  ok: boolean;
  auth?: AuthState;
  error?: string;
}

export interface LaunchResult {
  ok: boolean;
  error?: string;
}

export interface UpdateInfo {
  version: string;
  url: string;
  notes: string;
  sha256: string;
}

export interface UpdateStatus {
  available: boolean;
  current: string;
  info: UpdateInfo | null;
}

export interface ThemeChoice {
  theme: UserTheme;
  backgroundId: string | null;
}

export interface WorkshopItem {
  id: string;
  title: string;
  author: string;
  description: string;
  theme: UserTheme;
  preview: string | null;
  likes: number;
  downloads: number;
  created: number;
  installed: boolean;
  liked: boolean;
}

export interface ProgressPayload {
  stage: string;
  file?: string | null;
  done?: number;
  total?: number;
  speed?: number;
}

export type PlayState = "idle" | "working" | "running";

export type OverlayName = "skin" | "settings" | "backgrounds" | "workshop";

export interface SkinPayloadIn {
  dataUrl: string;
  model: string;
}

/** What the page shows while the store could not be read: an empty store. */
export function emptyStore(): StoreShape {
  return {
    settings: {
      nickname: "",
      authUrl: "",
      backgroundId: "",
      scene: "",
      userTheme: null,
      javaPath: null,
      memoryMb: 0,
      jvmArgs: "",
      resolutionW: 0,
      resolutionH: 0,
      fullscreen: false,
      serverAddress: "",
      autoJoin: false,
      closeOnPlay: false,
      gameDir: null,
    },
    skin: null,
    backgrounds: [],
    lastVersion: "",
    lastServer: "",
    auth: null,
  };
}
