/*
 * Shows message boxes and file choosers without waiting for the answer: both methods hand the work
 * to post(), and the user's choice arrives later through the dialog's "response" signal. The
 * caller's callback travels as a heap copy that belongs to the signal connection and is deleted
 * with it. Each response handler empties that copy, so a further response finds nothing to call,
 * and then disposes of the dialog.
 */
#include <gtk/gtk.h>

#include <filesystem>

#include "desktop/gtk_backend_impl.hpp"

namespace desktop {

void GtkBackend::message_dialog(const MessageDialog& d, std::function<void(bool)> done) {
  post([this, d, done] {
    // Stays null when no parent is named or its label is not in the window table; the dialog then
    // opens without a parent.
    GtkWindow* parent = nullptr;
    if (d.parent_label)
      if (auto it = impl_->windows.find(*d.parent_label); it != impl_->windows.end())
        parent = GTK_WINDOW(it->second.window);
    GtkMessageType type = d.kind == MessageDialog::Kind::Error     ? GTK_MESSAGE_ERROR
                          : d.kind == MessageDialog::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                   : GTK_MESSAGE_INFO;
    // The texts are passed as arguments of "%s", so a percent sign in them is shown as it is. No
    // stock buttons, because the labels and their order come from the caller.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", d.title.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", d.message.c_str());
    // Only one of the two OK lines runs, so the order is OK, Cancel with ok_first and Cancel, OK
    // without it.
    if (d.ok_first) gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.c_str(), GTK_RESPONSE_OK);
    if (d.cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    if (!d.ok_first) gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.c_str(), GTK_RESPONSE_OK);
    auto* callback = new std::function<void(bool)>(done);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
          auto* cb = static_cast<std::function<void(bool)>*>(data);
          // Any response but OK counts as false, including Escape or closing the dialog.
          if (*cb) (*cb)(response == GTK_RESPONSE_OK);
          *cb = nullptr;
          gtk_widget_destroy(GTK_WIDGET(dlg));
        }),
        callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
  });
}

void GtkBackend::file_dialog(const FileDialog& d, std::function<void(std::vector<std::filesystem::path>)> done) {
  // Shown without a nested loop: the answer comes through the dialog's "response" signal, so
  // the event loop (and an exit request) carries on while the dialog is open.
  post([d, done] {
    // A request with both `directory` and `save` set picks a folder.
    GtkFileChooserAction action = d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                  : d.save    ? GTK_FILE_CHOOSER_ACTION_SAVE
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(d.title.c_str(), nullptr, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), d.multiple);
    if (d.save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (d.start_in) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), d.start_in->c_str());
    for (const auto& [name, exts] : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      // Extensions are given without the dot: "png" becomes the pattern "*.png".
      for (const auto& e : exts) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    using Done = std::function<void(std::vector<std::filesystem::path>)>;
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto* cb = static_cast<Done*>(data);
          std::vector<std::filesystem::path> out;
          // On any other response `out` stays empty, which is how the caller learns of a cancel.
          if (response == GTK_RESPONSE_ACCEPT) {
            // GTK hands over both the list and each name in it, so the names are freed one by one
            // and then the list.
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            for (GSList* f = files; f; f = f->next) {
              out.emplace_back(static_cast<char*>(f->data));
              g_free(f->data);
            }
            g_slist_free(files);
          }
          Done answer = std::move(*cb);
          *cb = nullptr;
          // The dialog goes once its signal has finished.
          g_idle_add(
              +[](gpointer d) -> gboolean {
                // Drops the reference that gtk_file_chooser_native_new gave; no widget parent
                // holds the chooser.
                g_object_unref(d);
                return G_SOURCE_REMOVE;
              },
              dialog);
          if (answer) answer(std::move(out));
        }),
        new Done(done), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

}  // namespace desktop
