// The checks a sign-in or registration passes before anything is sent.

export type SignInMode = "login" | "register";

export const NICK_MAX = 16;

/** The first rule the form breaks, or null when it may be sent. */
export function signInProblem(mode: SignInMode, nick: string, password: string, repeat: string): string | null {
  if (nick.trim() === "") return "Введите игровой ник.";
  if (password === "") return "Введите пароль.";
  if (mode === "register") {
    if (password.length < 4) return "Пароль должен быть не короче 4 символов.";
    if (repeat !== password) return "Пароли не совпадают.";
  }
  return null;
}

export function signInFallback(mode: SignInMode): string {
  return mode === "register" ? "Ошибка регистрации" : "Ошибка входа";
}
