/* The floor of the start-up benchmark: a bare WebKitGTK window (no page channel, no assets)
 * loading a one-line page. Prints the monotonic time at which the page finished loading. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <time.h>
#include <webkit2/webkit2.h>

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
    (void)view;
    (void)data;
    if (event != WEBKIT_LOAD_FINISHED) return;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    printf("LOADED %lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
    fflush(stdout);
}

int main(void) {
    if (!gtk_init_check(NULL, NULL)) return 101;
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
    GtkWidget *view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><p>Velkoran</p>", "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
