import { useEffect, useState, type KeyboardEvent } from "react";
import * as Tooltip from "@radix-ui/react-tooltip";
import { Check, Palette, Plus, Trash2 } from "lucide-react";
import {
  backgroundDisplayName,
  filterBackgrounds,
  hasOwnBackgrounds,
  idAfterRemoval,
  isBuiltinBackground,
  type BackgroundFilter,
} from "../backgrounds";
import { CommandBridge } from "../bridge";
import type { BackgroundEntry } from "../types";
import { BackgroundMedia } from "./BackgroundMedia";
import { useEscape } from "./useEscape";

export interface BackgroundsDockProps {
  currentId: string;
  onApply: (id: string) => void;
  onClose: () => void;
  /** Offered only while an account is signed in: replaces the dock by the workshop. */
  onWorkshop?: () => void;
}

const FILTERS: { id: BackgroundFilter; label: string }[] = [
  { id: "all", label: "Все" },
  { id: "builtin", label: "Стандартные" },
  { id: "custom", label: "Свои" },
];

function ignore() {}

/** A file's picture as a data URL; the previous one stays until the new answer arrives. */
export function useThumbnailUrl(file: string | null): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (file === null) return;
    let alive = true;
    CommandBridge.backgrounds.getDataUrl(file).then((answer) => {
      if (alive) setUrl(typeof answer === "string" && answer !== "" ? answer : null);
    }, ignore);
    return () => {
      alive = false;
    };
  }, [file]);
  return url;
}

export function BackgroundThumbnail({ item }: { item: BackgroundEntry }) {
  const url = useThumbnailUrl(item.file);
  if (url === null) return <div className="bg-thumb-ph" />;
  return <BackgroundMedia className="bg-thumb" file={item.file} url={url} alt={backgroundDisplayName(item)} />;
}

export function BackgroundsDock({ currentId, onApply, onClose, onWorkshop }: BackgroundsDockProps) {
  const [list, setList] = useState<BackgroundEntry[]>([]);
  const [filter, setFilter] = useState<BackgroundFilter>("all");
  useEscape(onClose);

  useEffect(() => {
    CommandBridge.backgrounds.list().then((l) => {
      if (Array.isArray(l)) setList(l);
    }, ignore);
  }, []);

  const remove = (id: string) => {
    CommandBridge.backgrounds.remove(id).then((answer) => {
      if (!Array.isArray(answer)) return;
      setList(answer);
      const next = idAfterRemoval(id, currentId, answer);
      if (next !== null) onApply(next);
    }, ignore);
  };

  const add = async () => {
    // A refused or cancelled pick still reloads the list, and selects nothing.
    const added = await CommandBridge.backgrounds.add().catch(() => null);
    const fresh = await CommandBridge.backgrounds.list().catch(() => null);
    if (Array.isArray(fresh)) setList(fresh);
    if (added && typeof added === "object" && typeof added.id === "string") onApply(added.id);
  };

  const onCardKey = (e: KeyboardEvent, id: string) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      onApply(id);
    }
  };

  const shown = filterBackgrounds(list, filter);

  return (
    <div className="bg-dock-veil" onMouseDown={onClose}>
      <div className="bg-dock" onMouseDown={(e) => e.stopPropagation()}>
        <div className="bg-dock-head">
          <div className="bg-dock-title">
            <b>Быстрый выбор фона</b>
            <span>Нажмите на карточку для предпросмотра</span>
          </div>
          <div className="bg-head-right">
            {hasOwnBackgrounds(list) && (
              <div className="bg-tabs">
                {FILTERS.map((f) => (
                  <button type="button" key={f.id} data-filter={f.id} className={filter === f.id ? "active" : ""}
                    onClick={() => setFilter(f.id)}>
                    {f.label}
                  </button>
                ))}
              </div>
            )}
            {onWorkshop && (
              <button type="button" className="st-btn bg-workshop-btn" onClick={onWorkshop}>
                <Palette size={14} />
                Темы
              </button>
            )}
            <button type="button" className="st-btn primary" onClick={onClose}>Готово</button>
          </div>
        </div>
        <Tooltip.Provider delayDuration={400}>
          <div className="bg-dock-strip">
            {shown.map((item) => {
              const active = item.id === currentId;
              return (
                <div key={item.id} className={`bg-dock-card${active ? " active" : ""}`} role="button" tabIndex={0}
                  data-id={item.id} onClick={() => onApply(item.id)} onKeyDown={(e) => onCardKey(e, item.id)}>
                  <BackgroundThumbnail item={item} />
                  <div className="bg-tile-shade" />
                  {active && (
                    <span className="bg-active-pill">
                      <Check size={11} strokeWidth={2.5} />
                    </span>
                  )}
                  {!isBuiltinBackground(item) && (
                    <Tooltip.Root>
                      <Tooltip.Trigger asChild>
                        <button type="button" className="bg-del-btn" aria-label="Удалить фон"
                          onClick={(e) => {
                            e.stopPropagation();
                            remove(item.id);
                          }}>
                          <Trash2 size={12} />
                        </button>
                      </Tooltip.Trigger>
                      <Tooltip.Portal>
                        <Tooltip.Content className="side-tip" side="top" sideOffset={6}>
                          Удалить фон
                          <Tooltip.Arrow className="side-tip-arrow" />
                        </Tooltip.Content>
                      </Tooltip.Portal>
                    </Tooltip.Root>
                  )}
                  <div className="bg-tile-title">
                    <b>{backgroundDisplayName(item)}</b>
                  </div>
                </div>
              );
            })}
            <button type="button" className="bg-dock-add" onClick={() => void add()}>
              <Plus size={18} strokeWidth={2} />
              Своё фото
            </button>
          </div>
        </Tooltip.Provider>
      </div>
    </div>
  );
}
