// The launcher's version, fixed when the program is built from the same project version the
// back end is built with. Shown until app_version answers.

declare const __VK_APP_VERSION__: string;

export const APP_VERSION: string = __VK_APP_VERSION__;
