import { isVideoPath } from "../media";

export interface BackgroundMediaProps {
  /** The background's file path: decides between a video and a picture. */
  file: string;
  /** Its content as a data URL. */
  url: string;
  className?: string;
  alt?: string;
}

/** A background's picture, or its video playing silently in a loop, by the page's one video rule. */
export function BackgroundMedia({ file, url, className, alt = "" }: BackgroundMediaProps) {
  if (isVideoPath(file)) {
    return <video className={className} src={url} autoPlay loop muted playsInline />;
  }
  return <img className={className} src={url} alt={alt} draggable={false} />;
}
