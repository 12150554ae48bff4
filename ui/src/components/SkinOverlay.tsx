import { useRef, useState, type DragEvent } from "react";
import { Upload, X } from "lucide-react";
import { CommandBridge } from "../bridge";
import { initialSkinModel, SKIN_REFUSED_TEXT, skinFileToDataUrl, type SkinModel } from "../skinImage";
import type { SkinImage } from "../types";
import { LazySkinPreview as SkinPreview } from "./LazySkinPreview";
import { useEscape } from "./useEscape";

export interface SkinOverlayProps {
  skin: SkinImage | null;
  nickname: string;
  authNick: string | null;
  onChange: (skin: SkinImage | null) => void;
  onClose: () => void;
}

function ignore() {}

export function SkinOverlay({ skin, nickname, authNick, onChange, onClose }: SkinOverlayProps) {
  const [model, setModel] = useState<SkinModel>(() => initialSkinModel(skin));
  // A skin that changes while the overlay is open (the site's, after a sign-in) brings its model.
  const [shownSkin, setShownSkin] = useState(skin);
  if (skin !== shownSkin) {
    setShownSkin(skin);
    setModel(initialSkinModel(skin));
  }
  const [drag, setDrag] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  useEscape(onClose);

  // A rejected command is not reported: the view keeps what it shows.
  const take = (reply: Promise<SkinImage | null>) => reply.then((s) => onChange(s ?? null), ignore);

  const takeFile = async (file: File) => {
    setError(null);
    const result = await skinFileToDataUrl(file);
    if (result.kind === "refused") setError(SKIN_REFUSED_TEXT);
    if (result.kind !== "ok") return;
    // A refusal (null) leaves the skin in force as it is shown, and says so.
    CommandBridge.skin.set({ dataUrl: result.dataUrl, model }).then((s) => {
      if (s) onChange(s);
      else setError(SKIN_REFUSED_TEXT);
    }, ignore);
  };

  const chooseModel = (m: SkinModel) => {
    setModel(m);
    take(CommandBridge.skin.setModel(m));
  };

  // The reset skin has the classic arms: the buttons show the model the game and the site now
  // have, as they follow every skin handed in.
  const reset = () => {
    setError(null);
    CommandBridge.skin.reset().then((s) => onChange(s ?? null), ignore);
  };

  const onDragOver = (e: DragEvent) => {
    e.preventDefault();
    setDrag(true);
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDrag(false);
    const file = e.dataTransfer.files[0];
    if (file) void takeFile(file);
  };

  const synced = typeof authNick === "string" && authNick !== "";

  return (
    <div className="modal-veil" onMouseDown={onClose}>
      <div className="sk-shell" role="dialog" aria-modal="true" aria-label="Профиль и скин"
        onMouseDown={(e) => e.stopPropagation()}>
        <div className="sk-side">
          <div className="sk-side-top">
            <span>Персонаж</span>
            <span className="sk-badge">{model === "classic" ? "Classic" : "Slim"}</span>
          </div>
          <div className="sk-stage">
            {skin ? (
              <SkinPreview base64={skin.pngBase64} model={model} size={205} />
            ) : (
              <div className="skin-empty">скин не задан</div>
            )}
          </div>
          <div className="sk-name">
            <b>{nickname}</b>
            <div>{synced ? "Синхронизирован с сайтом" : "Локальная сессия"}</div>
          </div>
        </div>
        <div className="sk-main">
          <div className="st-head">
            <h2>Профиль и скин</h2>
            <button type="button" className="st-close" aria-label="Закрыть" onClick={onClose}>
              <X size={15} strokeWidth={1.8} />
            </button>
          </div>
          <div className="sk-body">
            <div className="sk-block">
              <div className="sk-label">Тип модели рук</div>
              <div className="sk-seg">
                <button type="button" className={model === "classic" ? "active" : ""} data-model="classic"
                  onClick={() => chooseModel("classic")}>Classic (4px)</button>
                <button type="button" className={model === "slim" ? "active" : ""} data-model="slim"
                  onClick={() => chooseModel("slim")}>Slim (3px)</button>
              </div>
            </div>
            <div className="sk-block">
              <div className="sk-label">Файл скина (PNG 64×64)</div>
              <div className={`sk-drop${drag ? " drag" : ""}`} onClick={() => input.current?.click()}
                onDragOver={onDragOver} onDragLeave={() => setDrag(false)} onDrop={onDrop}>
                <Upload size={18} strokeWidth={1.7} />
                <b>Выбрать файл или перетащить сюда</b>
                <small>Обновится сразу в игре и на сайте</small>
                <input ref={input} type="file" accept="image/png" hidden onClick={(e) => e.stopPropagation()}
                  onChange={(e) => {
                    const file = e.currentTarget.files?.[0];
                    // Cleared so that choosing the same file again is reported again.
                    e.currentTarget.value = "";
                    if (file) void takeFile(file);
                  }} />
              </div>
            </div>
          </div>
          {error !== null && <div className="form-error">{error}</div>}
          <div className="sk-foot">
            <button type="button" className="sk-reset" onClick={reset}>Сбросить скин</button>
            <button type="button" className="st-btn primary" onClick={onClose}>Готово</button>
          </div>
        </div>
      </div>
    </div>
  );
}
