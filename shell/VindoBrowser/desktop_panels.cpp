/*
 * Builds each panel as a GTK dialog and turns whatever ends it into one call of the caller's
 * completion. The three builders, for alerts, prompts and file choosers, fill an Open record with
 * the dialog and a respond closure, then hand it to present, which lists it in open_ and connects
 * its signals. A button, a dismissal or the dialog's destruction leads to responded, which reads
 * the widgets, unlists the record, destroys the dialog and last runs the completion. describe and
 * answer both work on the back of open_, so a driver answers the panel it was told about. The code
 * expects GTK's main loop throughout.
 */
#include "VindoBrowser/desktop_panels.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

namespace vindo::browser {

using json = nlohmann::json;

// GtkMessageDialog, GtkFileChooserDialog and the chooser's list view are the toolkit's own panels
// in the version this builds against; their successors arrive in later releases.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

struct DesktopPanels::Open {
    // Cleared when the DesktopPanels object goes before the dialog; responded then leaves open_
    // alone.
    DesktopPanels* owner = nullptr;
    std::string kind;
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
    // Runs parallel to buttons. An alert's third button has 2 here, while the chooser's "Cancel"
    // at index 0 has GTK_RESPONSE_CANCEL.
    std::vector<int> responses; // the dialog's response for each button
    bool multiple = false;
    bool directories = false;
    // Compared as an address by dismiss and not dereferenced here.
    const void* page = nullptr; // the page that asked for it, if one did
    // A plain pointer into GTK's widgets, as is entry; responded sets both to null before it
    // destroys the dialog.
    GtkWidget* dialog = nullptr;
    GtkWidget* entry = nullptr;
    // Reads the answer from the widgets (before they go) and gives back what completes it.
    std::function<std::function<void()>(int response)> respond;
    // Set once, in responded; the later signals of the same dialog, and a poll still waiting on
    // it, stop when they see it.
    bool done = false;
};

namespace {

using Panel = std::shared_ptr<DesktopPanels::Open>;

// Button i gets response i, so the response is the chosen index. GTK's own responses are negative
// and cannot be mistaken for a button.
GtkWidget* message_dialog(GtkWindow* parent, const std::string& message, const std::string& informative,
    const std::vector<std::string>& buttons)
{
    // The text goes in through "%s", so a percent sign in a page's message is shown and not read
    // as a format.
    GtkWidget* dialog
        = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
    for (std::size_t i = 0; i < buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), int(i));
    // Return presses the first button, which the prompt relies on for "OK".
    if (!buttons.empty())
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    return dialog;
}

// The chooser's list of the shown folder: the tree view whose model has a file column.
GtkTreeView* file_list(GtkWidget* widget, int* column)
{
    // The search goes depth first through the widget tree and stops at the first tree view with a
    // file column. The column is found by its type, so its position in the model does not matter.
    if (GTK_IS_TREE_VIEW(widget)) {
        if (GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(widget))) {
            for (int i = 0; i < gtk_tree_model_get_n_columns(model); ++i) {
                if (gtk_tree_model_get_column_type(model, i) == G_TYPE_FILE) {
                    *column = i;
                    return GTK_TREE_VIEW(widget);
                }
            }
        }
    }
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
        if (GtkTreeView* found = file_list(child, column))
            return found;
    // column is left as it was when nothing matches, so callers must test the returned view first.
    return nullptr;
}

// Selects exactly these files in the chooser's list; false while some are not listed yet.
bool select_listed(GtkWidget* dialog, const std::vector<GFile*>& files)
{
    // Works in two passes: first a row is sought for each file, then the selection changes. A poll
    // that comes too early thus leaves the user's selection as it was.
    int column = -1;
    GtkTreeView* list = file_list(dialog, &column);
    if (!list)
        return false;
    GtkTreeModel* model = gtk_tree_view_get_model(list);
    // rows[i] holds a usable row once found[i] is true.
    std::vector<GtkTreeIter> rows(files.size());
    std::vector<bool> found(files.size(), false);
    GtkTreeIter iter;
    for (bool more = gtk_tree_model_get_iter_first(model, &iter); more; more = gtk_tree_model_iter_next(model, &iter)) {
        GFile* listed = nullptr;
        // The model hands out a new reference to the file, which is released at the end of each
        // round.
        gtk_tree_model_get(model, &iter, column, &listed, -1);
        if (!listed)
            continue;
        // The loop goes on after a match, so a path given twice is satisfied by one row: for files
        // a, a the row of a marks both entries.
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (!found[i] && g_file_equal(listed, files[i])) {
                rows[i] = iter;
                found[i] = true;
            }
        }
        g_object_unref(listed);
    }
    if (std::find(found.begin(), found.end(), false) != found.end())
        return false;
    GtkTreeSelection* selection = gtk_tree_view_get_selection(list);
    // Clears what the chooser had selected itself, which would otherwise be returned along with
    // these files.
    gtk_tree_selection_unselect_all(selection);
    for (auto& row : rows)
        gtk_tree_selection_select_iter(selection, &row);
    return true;
}

// Waits (on the main loop) until the files are listed, selects them and presses the button.
struct PendingSelection {
    // A shared reference, so the record can still be asked whether it is done after the dialog has
    // closed.
    Panel panel;
    // Holds one reference to each file, released by the destructor.
    std::vector<GFile*> files;
    int response = 0;
    std::function<void(bool)> done;
    int polls = 0;
    ~PendingSelection()
    {
        for (GFile* file : files)
            g_object_unref(file);
    }
};

// Timer callback, run every 50 ms. Returning G_SOURCE_REMOVE makes GLib call the destroy function
// given in answer, which deletes the pending selection, so it must not be deleted here.
gboolean poll_selection(gpointer data)
{
    auto* pending = static_cast<PendingSelection*>(data);
    constexpr int kPolls = 400; // 20 s: a loaded machine lists a folder slowly
    // The panel's state is tested before the dialog is used, because responded leaves a null
    // dialog behind. With 50 ms between polls, 400 of them make the 20 seconds.
    if (pending->panel->done || ++pending->polls > kPolls) {
        pending->done(false);
        return G_SOURCE_REMOVE;
    }
    if (!select_listed(pending->panel->dialog, pending->files))
        return G_SOURCE_CONTINUE;
    // The response is handled before this call returns, so the panel's completion has run by the
    // time done reports true.
    gtk_dialog_response(GTK_DIALOG(pending->panel->dialog), pending->response);
    pending->done(true);
    return G_SOURCE_REMOVE;
}

} // namespace

namespace {

// The application's actions that act on no window in particular.
const char* const kApplicationWide[] = { "quit", "hide", "hide-others", "show-all", "bring-all-to-front" };

} // namespace

void pass_application_keys(GtkWindow* window, GtkApplication* application)
{
    // The data stored on the window marks it as set up; a second call would otherwise add a second
    // controller.
    if (!window || !application || g_object_get_data(G_OBJECT(window), "vindo-application-keys"))
        return;
    g_object_set_data(G_OBJECT(window), "vindo-application-keys", application);
    // The window's own widgets see each key first (the chooser's Control-L and Control-H, say);
    // only what they leave comes here. Of the application's keys only those that act on the
    // application as a whole pass: the others would act on the page or the window behind.
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_BUBBLE);
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Control>w"),
            gtk_callback_action_new(
                +[](GtkWidget* widget, GVariant*, gpointer) -> gboolean {
                    // Closing a GtkDialog this way gives it the delete-event response, so the
                    // panel completes as dismissed.
                    gtk_window_close(GTK_WINDOW(widget));
                    return TRUE;
                },
                nullptr, nullptr)));
    char** actions = gtk_application_list_action_descriptions(application);
    for (char** detailed = actions; detailed && *detailed; ++detailed) {
        // Compares the whole detailed name: "app.quit" passes, while an action of a window or one
        // carrying a target is skipped.
        if (std::find_if(std::begin(kApplicationWide), std::end(kApplicationWide),
                [&](const char* name) { return std::string("app.") + name == *detailed; })
            == std::end(kApplicationWide))
            continue;
        char** accels = gtk_application_get_accels_for_action(application, *detailed);
        // An action may have several accelerators, and each gets its own shortcut.
        for (char** accel = accels; accel && *accel; ++accel) {
            GtkShortcutTrigger* trigger = gtk_shortcut_trigger_parse_string(*accel);
            if (!trigger)
                continue;
            // The application itself, not the default one: without a session bus there is none.
            struct Bound {
                // Belongs to the callback action, whose destroy function deletes it when the
                // shortcut goes.
                GApplication* application;
                std::string detailed;
            };
            GtkShortcutAction* run = gtk_callback_action_new(
                +[](GtkWidget*, GVariant*, gpointer data) -> gboolean {
                    auto* bound = static_cast<Bound*>(data);
                    char* name = nullptr;
                    GVariant* target = nullptr;
                    // The application knows its actions without the prefix, so "app.quit" is
                    // activated as "quit" by skipping four characters.
                    if (g_action_parse_detailed_name(bound->detailed.c_str(), &name, &target, nullptr)
                        && g_str_has_prefix(name, "app."))
                        g_action_group_activate_action(G_ACTION_GROUP(bound->application), name + 4, target);
                    g_free(name);
                    if (target)
                        g_variant_unref(target);
                    return TRUE;
                },
                new Bound { G_APPLICATION(application), *detailed },
                [](gpointer data) { delete static_cast<Bound*>(data); });
            // The shortcut takes over the trigger and the action, and the controller takes over
            // the shortcut, so nothing is released here.
            gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys), gtk_shortcut_new(trigger, run));
        }
        g_strfreev(accels);
    }
    g_strfreev(actions);
    gtk_widget_add_controller(GTK_WIDGET(window), keys);
}

// Dialogs still open are not closed here. They keep their records through their signal handlers
// and can still complete later, without reaching back into this object.
DesktopPanels::~DesktopPanels()
{
    for (auto& panel : open_)
        panel->owner = nullptr;
}

void DesktopPanels::present(std::shared_ptr<Open> panel)
{
    panel->owner = this;
    // The application is found through the parent window, so a dialog without a parent gets no
    // application keys.
    GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(panel->dialog));
    if (parent && gtk_window_get_application(parent))
        pass_application_keys(GTK_WINDOW(panel->dialog), gtk_window_get_application(parent));
    // The builders make each dialog modal; this undoes it for a panel that belongs to a page.
    if (panel->page)
        gtk_window_set_modal(GTK_WINDOW(panel->dialog), FALSE);
    // Appended last, which makes the back of the list the newest panel for describe and answer.
    open_.push_back(panel);
    // Each handler owns a heap copy of the shared pointer, freed with the connection. The record
    // therefore lives as long as the dialog can still signal.
    g_signal_connect_data(
        panel->dialog, "response", G_CALLBACK(&DesktopPanels::responded), new Panel(panel),
        [](gpointer data, GClosure*) { delete static_cast<Panel*>(data); }, GConnectFlags(0));
    // A panel that goes with its window unanswered still completes, as cancelled: the page
    // waiting for it must not wait for ever.
    g_signal_connect_data(
        panel->dialog, "destroy", G_CALLBACK(+[](GtkWidget* dialog, gpointer data) {
            Panel panel = *static_cast<Panel*>(data);
            // When responded itself destroys the dialog, this handler runs inside that call and
            // finds done already set.
            if (!panel->done)
                responded(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT, data);
        }),
        new Panel(panel), [](gpointer data, GClosure*) { delete static_cast<Panel*>(data); }, GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(panel->dialog));
}

// Completes a panel in two stages. respond reads the answer while the widgets exist and returns a
// function, which runs once the dialog is gone and the record is unlisted, so a completion that
// opens another panel finds the list in order.
void DesktopPanels::responded(GtkDialog* dialog, int response, gpointer data)
{
    // A copy of its own, since destroying the dialog below may free the handler's data.
    Panel panel = *static_cast<Panel*>(data);
    if (panel->done)
        return;
    // Must come before the dialog is destroyed, because the "destroy" handler would otherwise
    // answer a second time.
    panel->done = true;
    auto respond = std::exchange(panel->respond, {});
    std::function<void()> finish = respond ? respond(response) : std::function<void()>();
    if (panel->owner) {
        auto& open = panel->owner->open_;
        open.erase(std::remove(open.begin(), open.end(), panel), open.end());
    }
    panel->entry = nullptr;
    panel->dialog = nullptr;
    // A call from the "destroy" handler arrives with destruction already under way, which must not
    // be started again.
    if (!gtk_widget_in_destruction(GTK_WIDGET(dialog)))
        gtk_window_destroy(GTK_WINDOW(dialog));
    // Comes last because the completion may run any code, including the next panel's; no state of
    // this panel is touched after it.
    if (finish)
        finish();
}

void DesktopPanels::choose(GtkWindow* parent, const std::string& message, const std::string& informative,
    std::vector<std::string> buttons, std::function<void(int)> completion, const void* owner)
{
    auto panel = std::make_shared<Open>();
    panel->page = owner;
    panel->kind = "alert";
    panel->message = message;
    panel->informative = informative;
    panel->buttons = buttons;
    for (std::size_t i = 0; i < buttons.size(); ++i)
        panel->responses.push_back(int(i));
    panel->dialog = message_dialog(parent, message, informative, buttons);
    // Reads no widget, so it needs no way back to the record. An empty completion is allowed and
    // yields nothing to run.
    panel->respond = [completion = std::move(completion)](int response) -> std::function<void()> {
        if (!completion)
            return {};
        // Button 1 gives 1, while GTK_RESPONSE_DELETE_EVENT is negative and becomes -1.
        return [completion, response] { completion(response >= 0 ? response : -1); };
    };
    present(std::move(panel));
}

void DesktopPanels::prompt(GtkWindow* parent, const std::string& message, const std::string& informative,
    const std::string& text, std::function<void(std::optional<std::string>)> completion, const void* owner)
{
    auto panel = std::make_shared<Open>();
    panel->page = owner;
    panel->kind = "prompt";
    panel->message = message;
    panel->informative = informative;
    // "OK" must stay first: index 0 is the default button and the response that counts as an
    // answer below.
    panel->buttons = { "OK", "Cancel" };
    panel->responses = { 0, 1 };
    panel->dialog = message_dialog(parent, message, informative, panel->buttons);
    GtkWidget* entry = gtk_entry_new();
    gtk_editable_set_text(GTK_EDITABLE(entry), text.c_str());
    gtk_widget_set_size_request(entry, 280, 24);
    // Return in the field answers as "OK" does.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_append(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(panel->dialog))), entry);
    panel->entry = entry;
    // The closure is stored in the record itself, so a shared pointer would keep the record alive
    // in a circle.
    std::weak_ptr<Open> weak = panel;
    panel->respond = [weak, completion = std::move(completion)](int response) -> std::function<void()> {
        // Stays without a value for "Cancel" and for a dismissal. "OK" on an empty field gives an
        // empty string, which callers can tell apart.
        std::optional<std::string> answer;
        auto panel = weak.lock();
        if (panel && panel->entry && response == 0)
            answer = std::string(gtk_editable_get_text(GTK_EDITABLE(panel->entry)));
        // The completion is called untested, unlike in choose, so callers must pass one.
        return [completion, answer] { completion(answer); };
    };
    // The field takes the keyboard once the panel shows (the dialog would give it to a button),
    // its text selected for typing over.
    g_signal_connect_after(panel->dialog, "map",
        G_CALLBACK(+[](GtkWidget*, gpointer entry) { gtk_widget_grab_focus(GTK_WIDGET(entry)); }), entry);
    present(std::move(panel));
}

void DesktopPanels::chooseFiles(GtkWindow* parent, bool multiple, bool directories,
    std::function<void(std::optional<std::vector<std::string>>)> completion, const void* owner)
{
    auto panel = std::make_shared<Open>();
    panel->page = owner;
    panel->kind = "files";
    panel->multiple = multiple;
    panel->directories = directories;
    const char* accept = directories ? "Select" : "Open";
    // "Cancel" comes first here, so a program accepts the chosen files with button 1, not 0 as in
    // a prompt.
    panel->buttons = { "Cancel", accept };
    panel->responses = { GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT };
    const char* title = directories ? (multiple ? "Choose Folders" : "Choose a Folder")
                                    : (multiple ? "Choose Files" : "Choose a File");
    panel->message = title;
    panel->dialog = gtk_file_chooser_dialog_new(title, parent,
        directories ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "Cancel",
        GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    // The chooser's constructor takes no dialog flags, so what message_dialog passes as flags is
    // set by hand.
    gtk_window_set_modal(GTK_WINDOW(panel->dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(panel->dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(panel->dialog), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(panel->dialog), multiple);
    std::weak_ptr<Open> weak = panel;
    panel->respond = [weak, completion = std::move(completion)](int response) -> std::function<void()> {
        std::optional<std::vector<std::string>> chosen;
        auto panel = weak.lock();
        if (panel && panel->dialog && response == GTK_RESPONSE_ACCEPT) {
            // The list and each item taken from it are new references, so both are released below.
            GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(panel->dialog));
            std::vector<std::string> urls;
            for (guint i = 0; files && i < g_list_model_get_n_items(files); ++i) {
                GFile* file = G_FILE(g_list_model_get_item(files, i));
                char* uri = g_file_get_uri(file);
                if (uri)
                    urls.push_back(uri);
                g_free(uri);
                g_object_unref(file);
            }
            if (files)
                g_object_unref(files);
            // Accepting with no usable file counts as a cancel: callers get no value rather than
            // an empty list.
            if (!urls.empty())
                chosen = std::move(urls);
        }
        return [completion, chosen] { completion(chosen); };
    };
    present(std::move(panel));
}

void DesktopPanels::dismiss(const void* owner)
{
    // Gathered first, because each response removes its panel from open_ and would upset a loop
    // over it.
    std::vector<Panel> closing;
    for (auto& panel : open_)
        if (!owner || panel->page == owner)
            closing.push_back(panel);
    // Each answer may open the next panel (a page's loop of alerts); those wait for their turn.
    for (auto& panel : closing)
        if (!panel->done && panel->dialog)
            gtk_dialog_response(GTK_DIALOG(panel->dialog), GTK_RESPONSE_DELETE_EVENT);
}

void DesktopPanels::dismissAll()
{
    dismiss(nullptr);
}

json DesktopPanels::describe() const
{
    // A null pointer becomes a JSON null, which a reader can tell from a panel without text.
    if (open_.empty())
        return nullptr;
    const Open& panel = *open_.back();
    json out = { { "kind", panel.kind }, { "message", panel.message }, { "informative", panel.informative },
        { "buttons", panel.buttons } };
    if (panel.entry) {
        out["text"] = gtk_editable_get_text(GTK_EDITABLE(panel.entry));
        // The field hands the keyboard on to its own text widget inside.
        GtkWidget* focus = panel.dialog ? gtk_window_get_focus(GTK_WINDOW(panel.dialog)) : nullptr;
        out["fieldFocused"] = focus && (focus == panel.entry || gtk_widget_is_ancestor(focus, panel.entry));
    }
    if (panel.kind == "files") {
        out["multiple"] = panel.multiple;
        out["directories"] = panel.directories;
    }
    return out;
}

// Checks the whole answer before it touches a widget, so a refused one leaves the typed text
// unchanged.
void DesktopPanels::answer(const json& answer, std::function<void(bool)> done)
{
    if (open_.empty() || !answer.is_object())
        return done(false);
    Panel panel = open_.back();
    auto text = answer.find("text");
    auto files = answer.find("files");
    auto button = answer.find("button");
    bool enter = answer.value("enter", false);
    if (text != answer.end() && (!text->is_string() || !panel->entry))
        return done(false);
    if (files != answer.end() && (!files->is_array() || panel->kind != "files"))
        return done(false);
    // With "enter" the panel must have a field and any "button" is ignored; without it a
    // whole-number "button" is required.
    if (enter ? !panel->entry : !(button != answer.end() && button->is_number_integer()))
        return done(false);
    int index = enter ? 0 : button->get<int>();
    // A prompt has two responses, so 0 and 1 pass and 2 is refused.
    if (index < 0 || std::size_t(index) >= panel->responses.size())
        return done(false);

    if (text != answer.end())
        gtk_editable_set_text(GTK_EDITABLE(panel->entry), text->get<std::string>().c_str());
    if (enter) {
        // As Return typed in the field: the field activates the panel's default button.
        // Return is bound to the "activate" signal of the field's text widget.
        GtkEditable* text = gtk_editable_get_delegate(GTK_EDITABLE(panel->entry));
        g_signal_emit_by_name(text ? G_OBJECT(text) : G_OBJECT(panel->entry), "activate");
        // A button may show itself pressed for a moment before it answers.
        struct Waiting {
            // Keeps the record alive while the timer waits for the answer to come through.
            Panel panel;
            std::function<void(bool)> done;
            int polls = 0;
        };
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 50,
            +[](gpointer data) -> gboolean {
                auto* waiting = static_cast<Waiting*>(data);
                // The hundredth poll is the last, about 5 seconds in; done then reports whether
                // the panel has completed.
                if (!waiting->panel->done && ++waiting->polls < 100)
                    return G_SOURCE_CONTINUE;
                waiting->done(waiting->panel->done);
                return G_SOURCE_REMOVE;
            },
            new Waiting { panel, std::move(done) }, [](gpointer data) { delete static_cast<Waiting*>(data); });
        return;
    }
    if (files == answer.end() || files->empty()) {
        gtk_dialog_response(GTK_DIALOG(panel->dialog), panel->responses[std::size_t(index)]);
        return done(true);
    }
    // The files are picked in the chooser's own list of their folder, as a user would.
    auto pending = new PendingSelection { panel, {}, panel->responses[std::size_t(index)], std::move(done) };
    for (const auto& path : *files) {
        if (!path.is_string()) {
            // Taken out before the delete, which destroys the pending selection along with the
            // files gathered so far.
            auto fail = std::move(pending->done);
            delete pending;
            return fail(false);
        }
        pending->files.push_back(g_file_new_for_path(path.get<std::string>().c_str()));
    }
    // The chooser shows one folder, that of the first path. For /tmp/in/a and /tmp/in/b it is
    // /tmp/in; a path from elsewhere is not listed there, and the wait ends in done(false). The
    // list is known not to be empty here.
    GFile* folder = g_file_get_parent(pending->files.front());
    if (folder) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(panel->dialog), folder, nullptr);
        g_object_unref(folder);
    }
    // The folder is filled in over time, so the selection is left to a timer, which owns pending
    // from here on.
    g_timeout_add_full(G_PRIORITY_DEFAULT, 50, poll_selection, pending,
        [](gpointer data) { delete static_cast<PendingSelection*>(data); });
}

G_GNUC_END_IGNORE_DEPRECATIONS

} // namespace vindo::browser
