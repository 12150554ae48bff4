import { useEffect, useRef, useState, type MouseEvent } from "react";
import { Minus, Square, X } from "lucide-react";
import { APP_VERSION } from "../appVersion";
import { CommandBridge, ShellWindow } from "../bridge";

// Two presses closer than this on the bar count as a double press.
const DOUBLE_PRESS_MS = 400;

function ignore() {}

function BrandMark() {
  return (
    <span className="brand-dot" aria-hidden="true">
      <svg width="14" height="14" viewBox="0 0 24 24">
        <g transform="translate(12 12) rotate(-25.8)">
          <rect x="-6.2" y="-3.8" width="3.1" height="10.5" rx="1" fill="#2dd4bf" />
          <rect x="-1.6" y="-5.2" width="3.1" height="10.5" rx="1" fill="#f8fafc" />
          <rect x="3.0" y="-6.6" width="3.1" height="10.5" rx="1" fill="#f59e0b" />
        </g>
      </svg>
    </span>
  );
}

export function TitleBar() {
  const [version, setVersion] = useState(APP_VERSION);
  // Kept for the window state; nothing draws it.
  const [, setMaximized] = useState(false);
  const lastPress = useRef(Number.NEGATIVE_INFINITY);

  useEffect(() => {
    CommandBridge.win.isMaximized().then((m) => setMaximized(m === true), ignore);
    CommandBridge.win.onMaximized((m) => setMaximized(m === true));
    CommandBridge.app.version().then((v) => {
      if (typeof v === "string" && v !== "") setVersion(v);
    }, ignore);
  }, []);

  // The window has no system title bar: a press on the bar (outside its buttons) moves it,
  // a double press maximises or restores it.
  const onMouseDown = (e: MouseEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    if ((e.target as Element).closest(".winbtns")) return;
    const now = e.timeStamp;
    const double = e.detail === 2 || now - lastPress.current < DOUBLE_PRESS_MS;
    // A third press starts over rather than toggling back.
    lastPress.current = double ? Number.NEGATIVE_INFINITY : now;
    if (double) ShellWindow.toggleMaximize().catch(ignore);
    else ShellWindow.startDragging().catch(ignore);
  };

  return (
    <div className="titlebar" onMouseDown={onMouseDown}>
      <div className="titlebar-left">
        <BrandMark />
        <span className="titlebar-label">VELKORAN LAUNCHER · {version}</span>
      </div>
      <div className="titlebar-right">
        <div className="winbtns">
          <button className="winbtn" aria-label="Свернуть"
            onClick={() => CommandBridge.win.minimize().catch(ignore)}>
            <Minus size={12} strokeWidth={1.5} />
          </button>
          <button className="winbtn" aria-label="Развернуть"
            onClick={() => CommandBridge.win.maximize().catch(ignore)}>
            <Square size={11} strokeWidth={1.4} />
          </button>
          <button className="winbtn danger" aria-label="Закрыть"
            onClick={() => CommandBridge.win.close().catch(ignore)}>
            <X size={12} strokeWidth={1.6} />
          </button>
        </div>
      </div>
    </div>
  );
}
