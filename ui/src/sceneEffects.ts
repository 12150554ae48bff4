// Which animated layer a background gets, and where each of its elements sits. The motion
// itself is in the stylesheet; this only places the elements.

export interface FxElement {
  className: string;
  style: Record<string, string>;
}

export interface FxLayer {
  key: string;
  elements: FxElement[];
}

interface Group {
  cls: string;
  count: number;
  left?: (i: number) => number;
  top?: (i: number) => number;
  delay: (i: number) => number;
  duration: (i: number) => number;
  extra?: (i: number) => Record<string, string>;
}

interface Kind {
  before?: string[];
  groups: Group[];
  after?: string[];
}

const mod = (x: number, m: number) => x % m;

const KINDS: Record<string, Kind> = {
  space: {
    groups: [{
      cls: "fx-star", count: 24,
      left: (i) => mod(37 * i + 13, 100), top: (i) => mod(53 * i + 7, 100),
      delay: (i) => 0.4 * mod(i, 8), duration: (i) => 2 + 0.6 * mod(i, 5),
    }],
  },
  city: {
    before: ["fx-windows"],
    groups: [{
      cls: "fx-rain", count: 40,
      left: (i) => mod(2.5 * i + mod(i, 3), 100),
      delay: (i) => 0.18 * mod(i, 10), duration: (i) => 0.7 + 0.15 * mod(i, 4),
    }],
    after: ["fx-fog"],
  },
  volcano: {
    before: ["fx-glow-pulse"],
    groups: [{
      cls: "fx-spark", count: 18,
      left: (i) => 42 + mod(7 * i, 16),
      delay: (i) => 0.5 * mod(i, 6), duration: (i) => 2.5 + 0.7 * mod(i, 4),
    }],
  },
  aurora: {
    groups: [{
      cls: "fx-band", count: 4,
      left: (i) => 12 + 22 * i,
      delay: (i) => 1.3 * i, duration: (i) => 7 + 1.5 * i,
    }],
  },
  autumn: {
    groups: [{
      cls: "fx-leaf", count: 22,
      left: (i) => mod(4.5 * i + mod(i, 5), 100),
      delay: (i) => 0.9 * mod(i, 8), duration: (i) => 5 + 1.2 * mod(i, 5),
    }],
  },
  desert: {
    before: ["fx-heat"],
    groups: [{
      cls: "fx-dust", count: 14,
      left: (i) => mod(7.3 * i + mod(i, 4), 100), top: (i) => 55 + 7 * mod(i, 6),
      delay: (i) => 0.9 * mod(i, 7), duration: (i) => 6 + 1.5 * mod(i, 4),
    }],
  },
  canyon: {
    groups: [{
      cls: "fx-dust", count: 10,
      left: (i) => mod(10 * i + mod(i, 3), 100), top: (i) => 60 + 8 * mod(i, 5),
      delay: (i) => 1.2 * mod(i, 5), duration: (i) => 8 + 2 * mod(i, 3),
      extra: (i) => ({ opacity: num(0.4 + 0.2 * mod(i, 3)) }),
    }],
  },
  ruins: {
    groups: [{
      cls: "fx-mote", count: 16,
      left: (i) => mod(6.4 * i + mod(i, 5), 100), top: (i) => 25 + 8 * mod(i, 9),
      delay: (i) => 0.7 * mod(i, 8), duration: (i) => 5 + 1.2 * mod(i, 5),
    }],
  },
  storm: {
    before: ["fx-flash"],
    groups: [{
      cls: "fx-rain", count: 50,
      left: (i) => mod(2 * i + mod(i, 4), 100),
      delay: (i) => 0.12 * mod(i, 12), duration: (i) => 0.55 + 0.12 * mod(i, 3),
    }],
  },
  forest: {
    groups: [{
      cls: "fx-mist", count: 5,
      left: (i) => 5 + 20 * i,
      delay: (i) => 3.5 * i, duration: (i) => 16 + 3 * i,
      extra: (i) => ({ opacity: num(0.5 + 0.15 * mod(i, 3)) }),
    }],
  },
  meadow: {
    groups: [{
      cls: "fx-petal", count: 12,
      left: (i) => mod(8.3 * i + mod(i, 3), 100),
      delay: (i) => 1.1 * mod(i, 7), duration: (i) => 7 + 1.5 * mod(i, 4),
    }],
  },
  lake: {
    groups: [{
      cls: "fx-shimmer", count: 14,
      left: (i) => mod(7.5 * i, 100), top: (i) => 55 + 8 * mod(i, 5),
      delay: (i) => 0.6 * mod(i, 6), duration: (i) => 2.5 + mod(i, 3),
    }],
  },
  mountains: {
    groups: [{
      cls: "fx-bird", count: 18,
      left: (i) => mod(13 * i + 8, 90), top: (i) => 12 + 6 * mod(i, 5),
      delay: (i) => 0.8 * mod(i, 9), duration: (i) => 14 + 2 * mod(i, 5),
    }],
  },
  sunrise: {
    groups: [{
      cls: "fx-bird", count: 7,
      left: (i) => 20 + 9 * i, top: (i) => 18 + 7 * mod(i, 4),
      delay: (i) => 1.2 * i, duration: (i) => 11 + i,
    }],
  },
  swamp: {
    groups: [
      {
        cls: "fx-firefly", count: 20,
        left: (i) => mod(5.2 * i + mod(i, 4), 100), top: (i) => 30 + 8 * mod(i, 8),
        delay: (i) => 0.5 * mod(i, 10), duration: (i) => 3 + 0.8 * mod(i, 5),
      },
      {
        cls: "fx-mist", count: 3,
        left: (i) => 10 + 30 * i,
        delay: (i) => 4 * i, duration: (i) => 20 + 4 * i,
      },
    ],
  },
  winter: {
    groups: [{
      cls: "fx-snow", count: 60,
      left: (i) => mod(1.7 * i + 0.4 * mod(i, 3), 100),
      delay: (i) => 0.4 * mod(i, 15), duration: (i) => 4 + mod(i, 5),
      extra: (i) => ({ width: `${2 + mod(i, 3)}px`, height: `${2 + mod(i, 3)}px` }),
    }],
  },
  birch: {
    groups: [{
      cls: "fx-leaf", count: 10,
      left: (i) => mod(10 * i + mod(i, 5), 100),
      delay: (i) => 0.8 * mod(i, 9), duration: (i) => 6 + 1.4 * mod(i, 5),
      extra: () => ({ background: "#9cc46a" }),
    }],
  },
};

/** Float products like 1.7 × 59 are written as the decimal they stand for (1.1, not 1.0999…). */
function num(x: number): string {
  return String(Number(x.toFixed(4)));
}

export const SCENE_KEYS = Object.keys(KINDS);

/** The effect key of a background id: one "u:" or "b:" prefix and the first ".png" removed. */
export function sceneKey(bgId: string | null | undefined): string | null {
  if (!bgId) return null;
  let key = bgId;
  if (key.startsWith("u:") || key.startsWith("b:")) key = key.slice(2);
  const png = key.indexOf(".png");
  if (png >= 0) key = key.slice(0, png) + key.slice(png + 4);
  return Object.prototype.hasOwnProperty.call(KINDS, key) ? key : null;
}

export function sceneLayer(bgId: string | null | undefined): FxLayer | null {
  const key = sceneKey(bgId);
  if (key === null) return null;
  const kind = KINDS[key];
  const elements: FxElement[] = [];
  for (const cls of kind.before ?? []) elements.push({ className: cls, style: {} });
  for (const g of kind.groups) {
    for (let i = 0; i < g.count; i++) {
      const style: Record<string, string> = {};
      if (g.left) style.left = `${num(g.left(i))}%`;
      if (g.top) style.top = `${num(g.top(i))}%`;
      style.animationDelay = `${num(g.delay(i))}s`;
      style.animationDuration = `${num(g.duration(i))}s`;
      Object.assign(style, g.extra?.(i));
      elements.push({ className: g.cls, style });
    }
  }
  for (const cls of kind.after ?? []) elements.push({ className: cls, style: {} });
  return { key, elements };
}
