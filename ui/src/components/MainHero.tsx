import type { ReactNode } from "react";
import { motion } from "framer-motion";
import { memoryGb } from "../format";
import { isVideoPath, useBackgroundDataUrl } from "../media";
import type { ServerEntry } from "../servers";
import { SceneEffects } from "./SceneEffects";

export interface MainHeroProps {
  server: ServerEntry;
  bgUrl: string | null;
  bgId: string | null;
  bgFile: string | null;
  nickname: string;
  memoryMb: number;
  children?: ReactNode;
}

const rise = (delay: number) => ({
  initial: { opacity: 0, y: 12 },
  animate: { opacity: 1, y: 0 },
  transition: { duration: 0.3, delay },
});

export function MainHero({ server, bgUrl, bgId, bgFile, nickname, memoryMb, children }: MainHeroProps) {
  const picture = useBackgroundDataUrl(bgFile);
  const video = isVideoPath(bgUrl ?? bgFile);
  return (
    <div className="hero">
      {picture !== null &&
        (video ? (
          <motion.video key={picture} className="hero-bg" src={picture} autoPlay loop muted playsInline
            draggable={false} initial={{ opacity: 0 }} animate={{ opacity: 1 }} transition={{ duration: 0.45 }} />
        ) : (
          <motion.img key={picture} className="hero-bg" src={picture} alt="" draggable={false}
            initial={{ opacity: 0 }} animate={{ opacity: 1 }} transition={{ duration: 0.35 }} />
        ))}
      <SceneEffects bgId={bgId} />
      <div className="hero-shade" />
      <div className="hero-top-meta">
        <span className="hero-chip">{server.version} · NeoForge</span>
      </div>
      <div className="hero-bottom">
        <div className="hero-copy">
          <motion.h1 {...rise(0.06)}>Velkoran Create</motion.h1>
          <motion.div className="hero-sub" {...rise(0.12)}>Индустриальная сборка · 163 мода</motion.div>
          <motion.div className="hero-specs" {...rise(0.18)}>
            {nickname !== "" && (
              <span className="hero-spec">
                Игрок: <b>{nickname}</b>
              </span>
            )}
            {memoryMb !== 0 && (
              <span className="hero-spec">
                Память: <b>{memoryGb(memoryMb)} ГБ</b>
              </span>
            )}
          </motion.div>
        </div>
        {children}
      </div>
    </div>
  );
}
