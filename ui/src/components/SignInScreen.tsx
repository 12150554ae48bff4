import { useState, type FormEvent } from "react";
import { CommandBridge } from "../bridge";
import { isVideoPath, useBackgroundDataUrl } from "../media";
import { SITE_DOMAIN } from "../servers";
import { NICK_MAX, signInFallback, signInProblem, type SignInMode } from "../signIn";
import type { AuthResult, AuthState } from "../types";

export interface SignInScreenProps {
  bgUrl: string | null;
  bgFile: string | null;
  version?: string;
  onAuthed: (auth: AuthState) => void;
}

// Fades in while rising from 12 px below its place (keyframes in the stylesheet).
const rise = (delay: number) => ({ animation: `riseIn .25s ease-out ${delay}s backwards` });

export function SignInScreen({ bgUrl, bgFile, version = "1.21.1", onAuthed }: SignInScreenProps) {
  const [mode, setMode] = useState<SignInMode>("login");
  const [nick, setNick] = useState("");
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const picture = useBackgroundDataUrl(bgFile);
  const video = isVideoPath(bgUrl ?? bgFile);
  const register = mode === "register";

  const switchMode = (m: SignInMode) => {
    setMode(m);
    setError(null);
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setError(null);
    const problem = signInProblem(mode, nick, password, repeat);
    if (problem !== null) {
      setError(problem);
      return;
    }
    const sentMode = mode;
    setBusy(true);
    const call = sentMode === "register" ? CommandBridge.auth.register : CommandBridge.auth.login;
    call(nick, password).then(
      (reply: AuthResult) => {
        setBusy(false);
        if (reply && reply.ok === true && reply.auth) {
          onAuthed(reply.auth);
          return;
        }
        setError(reply && typeof reply.error === "string" ? reply.error : signInFallback(sentMode));
      },
      (reason: string) => {
        // A call that fails as a call must not leave the form busy.
        setBusy(false);
        setError(reason !== "" ? reason : signInFallback(sentMode));
      },
    );
  };

  return (
    <div className="login-veil">
      <div className="login-hero">
        {picture !== null &&
          (video ? (
            <video className="hero-bg" src={picture} autoPlay loop muted playsInline draggable={false} />
          ) : (
            <img className="hero-bg" src={picture} alt="" draggable={false} />
          ))}
        <div className="hero-shade" />
        <div className="hero-top-meta">
          <span className="hero-chip">{version} · NeoForge</span>
        </div>
        <div className="hero-bottom login-dock-bottom">
          <div className="hero-copy">
            <h1 style={rise(0)}>Velkoran Create</h1>
            <div className="hero-sub" style={rise(0.06)}>
              {register ? "Создайте аккаунт сразу в лаунчере" : `Войдите через аккаунт ${SITE_DOMAIN} для запуска`}
            </div>
          </div>
          <div className="login-dock-wrap">
            {error !== null && error !== "" && <div className="login-dock-error">{error}</div>}
            <div className="login-mode-tabs">
              <button type="button" className={`login-mode-btn${mode === "login" ? " active" : ""}`}
                onClick={() => switchMode("login")}>Вход</button>
              <button type="button" className={`login-mode-btn${register ? " active" : ""}`}
                onClick={() => switchMode("register")}>Регистрация</button>
            </div>
            <form className="login-dock-form" onSubmit={submit}>
              <label className="login-dock-field">
                <span>Никнейм</span>
                <input className="login-dock-input" name="nick" type="text" placeholder="Игровой ник"
                  maxLength={NICK_MAX} autoComplete="username" autoFocus value={nick}
                  onChange={(e) => setNick(e.target.value)} />
              </label>
              <label className="login-dock-field">
                <span>Пароль</span>
                <input className="login-dock-input" name="password" type="password" placeholder="Пароль"
                  autoComplete={register ? "new-password" : "current-password"} value={password}
                  onChange={(e) => setPassword(e.target.value)} />
              </label>
              {register && (
                <label className="login-dock-field">
                  <span>Повтор</span>
                  <input className="login-dock-input short" name="repeat" type="password" placeholder="Повтор пароля"
                    autoComplete="new-password" value={repeat} onChange={(e) => setRepeat(e.target.value)} />
                </label>
              )}
              <button type="submit" className="play-btn login-dock-btn" disabled={busy}>
                {busy ? (register ? "СОЗДАЮ…" : "ВХОД…") : register ? "СОЗДАТЬ" : "ВОЙТИ"}
              </button>
            </form>
          </div>
        </div>
      </div>
    </div>
  );
}
