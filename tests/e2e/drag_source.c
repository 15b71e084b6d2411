// A window of another program that offers one URI list to drag, as a file manager does: the
// end-to-end tests drag from it onto the main window with the X test pointer. Prints "ready" once
// shown and "drag-end" or "drag-failed {result}" as each drag ends.
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static const char* uri;

static void on_get(GtkWidget* w, GdkDragContext* c, GtkSelectionData* data, guint info, guint time, gpointer p) {
    (void)w, (void)c, (void)info, (void)time, (void)p;
    gchar* uris[] = {(gchar*)uri, NULL};
    gtk_selection_data_set_uris(data, uris);
}

static gboolean on_failed(GtkWidget* w, GdkDragContext* c, GtkDragResult result, gpointer p) {
    (void)w, (void)c, (void)p;
    printf("drag-failed %d\n", (int)result);
    fflush(stdout);
    return FALSE;
}

static void on_end(GtkWidget* w, GdkDragContext* c, gpointer p) {
    (void)w, (void)c, (void)p;
    printf("drag-end\n");
    fflush(stdout);
}

static gboolean on_shown(gpointer p) {
    (void)p;
    printf("ready\n");
    fflush(stdout);
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 4) {
        fprintf(stderr, "usage: drag_source URI X Y\n");
        return 2;
    }
    uri = argv[1];
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "Drag source");
    gtk_window_set_default_size(GTK_WINDOW(win), 200, 200);
    gtk_window_move(GTK_WINDOW(win), atoi(argv[2]), atoi(argv[3]));
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(win), box);
    GtkTargetEntry target = {"text/uri-list", 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), NULL);
    g_signal_connect(box, "drag-failed", G_CALLBACK(on_failed), NULL);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_end), NULL);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(win);
    g_timeout_add(300, on_shown, NULL);
    gtk_main();
    return 0;
}
