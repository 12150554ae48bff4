import * as Tooltip from "@radix-ui/react-tooltip";
import { LayoutGrid, LogOut } from "lucide-react";
import { DEFAULT_SKIN_BASE64 } from "../defaultSkin";
import { SERVER_LIST } from "../servers";

export interface ServerSidebarProps {
  current: string;
  onSelect: (id: string) => void;
  skinBase64: string | null;
  onProfile: () => void;
  onLogout: () => void;
}

export function ServerSidebar({ current, onSelect, skinBase64, onProfile, onLogout }: ServerSidebarProps) {
  const skin = skinBase64 ? skinBase64 : DEFAULT_SKIN_BASE64;
  return (
    <nav className="sidebar">
      <div className="sidebar-servers">
        <Tooltip.Provider delayDuration={700}>
          {SERVER_LIST.map((s) => (
            <Tooltip.Root key={s.id}>
              <Tooltip.Trigger asChild>
                <button className={`server-chip${current === s.id ? " active" : ""}`} data-server={s.id}
                  onClick={() => onSelect(s.id)}>
                  <LayoutGrid size={18} strokeWidth={1.8} />
                </button>
              </Tooltip.Trigger>
              <Tooltip.Portal>
                <Tooltip.Content className="side-tip" side="top" sideOffset={8}>
                  {s.name}
                  <Tooltip.Arrow className="side-tip-arrow" />
                </Tooltip.Content>
              </Tooltip.Portal>
            </Tooltip.Root>
          ))}
        </Tooltip.Provider>
      </div>
      <div className="sidebar-bottom">
        <div className="avatar-wrap">
          <button className="avatar" onClick={onProfile}>
            <div className="avatar-face" style={{ backgroundImage: `url("data:image/png;base64,${skin}")` }} />
          </button>
          <button className="avatar-logout" onClick={onLogout}>
            <LogOut size={16} strokeWidth={1.8} />
          </button>
        </div>
      </div>
    </nav>
  );
}
