// The community's game servers and the site's domain. The two addresses are fixed when the
// program is built, from the same values the back end is built with.

declare const __VK_SITE_DOMAIN__: string;
declare const __VK_GAME_SERVER_HOST__: string;

export const SITE_DOMAIN: string = __VK_SITE_DOMAIN__;
export const GAME_SERVER_HOST: string = __VK_GAME_SERVER_HOST__;

export interface ServerEntry {
  id: string;
  tag: string;
  name: string;
  subtitle: string;
  description: string;
  address: string;
  version: string;
}

export const SERVER_LIST: ServerEntry[] = [
  {
    id: "create",
    tag: "CREATE-СЕРВЕР",
    name: "Velkoran Community",
    subtitle: "— Индустриальная сборка",
    description:
      "Развивайте мастерскую, соединяйте конвейеры, железнодорожные депо и надёжные механизмы Create в единую производственную систему.",
    address: GAME_SERVER_HOST,
    version: "1.21.1",
  },
];

export function serverById(id: string): ServerEntry {
  return SERVER_LIST.find((s) => s.id === id) ?? SERVER_LIST[0];
}
