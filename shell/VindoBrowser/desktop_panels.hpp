#pragma once
// The panels the shell shows over its window: alerts with buttons, a page's text prompt and the
// file chooser of an upload. Each completion runs exactly once, on the main loop, also when the
// panel is closed some other way (it then counts as the last button, the cancelling one).
//
// A panel a page asked for names that page as its owner. It is not modal: the window stays
// usable beside it, so the user can close the tab, or the window, of a page that keeps opening
// panels. It goes, dismissed, with its page. Every panel takes the application's keys (quit).
//
// A program that drives a shown window through the test-control lines cannot click: it asks for
// the panel on top (describe) and answers it through the panel's own widgets (answer), as a user
// typing, choosing files and pressing a button would.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

namespace vindo::browser {

// Lets the keys of the application's actions that act on no window in particular (Quit among
// them) work in a dialog, after the dialog's own keys; Control-W closes the dialog.
void pass_application_keys(GtkWindow* window, GtkApplication* application);

class DesktopPanels {
public:
    DesktopPanels() = default;
    ~DesktopPanels();
    DesktopPanels(const DesktopPanels&) = delete;
    DesktopPanels& operator=(const DesktopPanels&) = delete;

    // Buttons in order; the completion gets the chosen one's index, or -1 when dismissed.
    void choose(GtkWindow* parent, const std::string& message, const std::string& informative,
        std::vector<std::string> buttons, std::function<void(int)> completion, const void* owner = nullptr);
    // "OK" and "Cancel" with an editable field holding the text; the field's text after "OK" (or
    // Return in the field), nothing otherwise.
    void prompt(GtkWindow* parent, const std::string& message, const std::string& informative, const std::string& text,
        std::function<void(std::optional<std::string>)> completion, const void* owner = nullptr);
    // The chosen files' URLs, nothing when cancelled or when nothing was chosen. Directories: the
    // chooser picks folders instead of files.
    void chooseFiles(GtkWindow* parent, bool multiple, bool directories,
        std::function<void(std::optional<std::vector<std::string>>)> completion, const void* owner = nullptr);

    // Closes the panels of this owner, or every panel, each answered as dismissed.
    void dismiss(const void* owner);
    void dismissAll();

    // The newest open panel: "kind" ("alert", "prompt" or "files"), "message", "informative",
    // "buttons", and "text" (prompt) or "multiple" and "directories" (files). Null when none.
    nlohmann::json describe() const;
    // Answers the newest open panel: "text" is typed into a prompt's field; "files" (paths) are
    // selected in the chooser's list; then "button" (an index into "buttons") is pressed, or,
    // with "enter" true, Return in the prompt's field. done(false) when no panel is open, the
    // answer does not fit it, or the files do not show up in the chooser in time.
    void answer(const nlohmann::json& answer, std::function<void(bool)> done);

    struct Open;

private:
    void present(std::shared_ptr<Open> panel);
    static void responded(GtkDialog* dialog, int response, gpointer data);

    std::vector<std::shared_ptr<Open>> open_;
};

} // namespace vindo::browser
