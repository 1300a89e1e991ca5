/*
 * Builds a GTK 4 browser window with the interface web view on the left of a divider and, on the
 * right, a toolbar, a find bar and the page with an error page laid over it. GTK signals land in
 * the on_ methods, which update the window's own state and pass the event to the delegate when one
 * is set; calls from outside change the widgets directly. The address field has two forms, chosen
 * by editing_, which follows the keyboard focus. Menus take the focus for a while, so keyboard_
 * remembers the widget that had it before. Window pictures are put together over several
 * asynchronous steps, and alive_ tells late callbacks that the window has gone.
 */
#include "VindoBrowser/desktop_window.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "BrowserCore/address_presentation.hpp"
#include "VindoBrowser/desktop_platform.hpp"
#include "VindoBrowser/desktop_web_view.hpp"

namespace vindo::browser {

using namespace browser_core;

namespace {

// The error page lies over the page as an overlay, so it needs a background of its own, or the
// page beneath would show through.
constexpr const char* kStyle = ".vindo-error { background-color: @theme_base_color; }\n"
                               ".vindo-error-heading { font-size: 20px; font-weight: bold; }\n"
                               ".vindo-toolbar { min-height: 38px; }\n";

// The provider is added to the display rather than to a window, so one installation styles each
// later window too. Without the flag, a second window would add the same rules again.
void install_style()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kStyle, -1);
    gtk_style_context_add_provider_for_display(
        gdk_display_get_default(), GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The display's style context keeps its own reference, so the one from creation can be dropped
    // here.
    g_object_unref(provider);
}

// The button shows only an icon, so the title serves twice: as the tooltip, and as the label
// assistive technology reads out. The -1 ends the property list.
GtkWidget* icon_button(const char* icon, const char* title)
{
    GtkWidget* button = gtk_button_new_from_icon_name(icon);
    gtk_widget_set_tooltip_text(button, title);
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, title, -1);
    gtk_button_set_has_frame(GTK_BUTTON(button), FALSE);
    return button;
}

// GTK counts positions in characters, the address edits in UTF-16 units.
std::size_t utf16_length(const std::string& text)
{
    std::size_t units = 0;
    for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p))
        units += g_utf8_get_char(p) > 0xFFFF ? 2 : 1;
    return units;
}

// Turns a UTF-16 offset into a character count. For an "a", an emoji outside the basic plane and a
// "b", the units are 1, 2 and 1, so offset 3 gives 2 characters. Offset 2 falls inside the emoji
// and also gives 2, since a character that has been started counts whole. An offset past the end
// gives the length of the text.
int chars_for_utf16(const std::string& text, std::size_t units)
{
    int chars = 0;
    std::size_t seen = 0;
    for (const char* p = text.c_str(); *p && seen < units; p = g_utf8_next_char(p)) {
        seen += g_utf8_get_char(p) > 0xFFFF ? 2 : 1;
        ++chars;
    }
    return chars;
}

// The way back from chars_for_utf16: in the same three-character text, 2 characters give 3 units.
// A count past the end gives the full UTF-16 length.
std::size_t utf16_for_chars(const std::string& text, int chars)
{
    std::size_t units = 0;
    int seen = 0;
    for (const char* p = text.c_str(); *p && seen < chars; p = g_utf8_next_char(p), ++seen)
        units += g_utf8_get_char(p) > 0xFFFF ? 2 : 1;
    return units;
}

std::string editable_text(GtkWidget* editable)
{
    const char* text = gtk_editable_get_text(GTK_EDITABLE(editable));
    return text ? text : "";
}

// The keyboard focus of an entry sits on the text widget within it, so comparing with the entry
// alone would miss it; ancestors count too. A null on either side gives false, which lets callers
// pass a focus that may be missing.
bool inside(GtkWidget* widget, GtkWidget* container)
{
    return widget && container && (widget == container || gtk_widget_is_ancestor(widget, container));
}

// The menu bar, or a menu opened from it.
bool in_menu(GtkWidget* widget)
{
    for (; widget; widget = gtk_widget_get_parent(widget))
        if (GTK_IS_POPOVER_MENU_BAR(widget) || GTK_IS_POPOVER_MENU(widget))
            return true;
    return false;
}

// The bar itself, with no menu open that has the keyboard.
bool in_menu_bar_only(GtkWidget* widget)
{
    // A menu opened from the bar is a descendant of the bar. Walking upwards meets the popover
    // first, so the order in which the two kinds are met tells an open menu from the bare bar.
    for (; widget; widget = gtk_widget_get_parent(widget)) {
        if (GTK_IS_POPOVER_MENU(widget))
            return false;
        if (GTK_IS_POPOVER_MENU_BAR(widget))
            return true;
    }
    return false;
}

// Cairo hands over the PNG in pieces, so each call appends to the string behind closure instead of
// replacing it.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length)
{
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Copies the texture into an image surface and paints it scaled to the given rectangle. Texture
// pixels and widget units may differ: a texture 1600 pixels wide going into 800 units is scaled by
// 0.5. An empty texture is skipped, which also keeps the divisions below from dividing by zero.
void draw_texture(cairo_t* cr, GdkTexture* texture, const graphene_rect_t& into)
{
    int width = gdk_texture_get_width(texture);
    int height = gdk_texture_get_height(texture);
    if (width <= 0 || height <= 0)
        return;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // The pixels are written behind cairo's back, so cairo has to finish its own drawing first and
    // be told afterwards that the contents changed.
    cairo_surface_flush(surface);
    gdk_texture_download(
        texture, cairo_image_surface_get_data(surface), std::size_t(cairo_image_surface_get_stride(surface)));
    cairo_surface_mark_dirty(surface);
    cairo_save(cr);
    cairo_rectangle(cr, into.origin.x, into.origin.y, into.size.width, into.size.height);
    cairo_clip(cr);
    cairo_translate(cr, into.origin.x, into.origin.y);
    cairo_scale(cr, into.size.width / width, into.size.height / height);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(surface);
}

// One window picture in the making: the widgets drawn first, then each web view's own picture
// over its place (the engine draws web content outside the widget tree).
struct Shot {
    std::weak_ptr<bool> alive;
    GtkWidget* target = nullptr;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    std::vector<DesktopWebView*> views;
    std::size_t next = 0;
    std::function<void(Snapshot)> completion;

    ~Shot()
    {
        if (cr)
            cairo_destroy(cr);
        if (surface)
            cairo_surface_destroy(surface);
    }
};

void finish_shot(const std::shared_ptr<Shot>& shot, Snapshot result)
{
    shot->completion(std::move(result));
}

// Takes one step of the picture: either the next web view is asked for its texture, or, with none
// left, the surface is encoded and the completion called. Each texture callback calls this again,
// so the views are drawn one after another in the order of the list. The shared pointer in the
// callback keeps the surface and the completion alive between steps.
void continue_shot(std::shared_ptr<Shot> shot)
{
    auto alive = shot->alive.lock();
    // The target widget and the view pointers are used only while the window lives, so this test
    // comes before either is touched.
    if (!alive || !*alive) {
        finish_shot(shot, Snapshot { std::nullopt, std::string("The window is gone") });
        return;
    }
    if (shot->next >= shot->views.size()) {
        std::string png;
        cairo_surface_flush(shot->surface);
        if (cairo_surface_write_to_png_stream(shot->surface, append_png, &png) != CAIRO_STATUS_SUCCESS)
            finish_shot(shot, Snapshot { std::nullopt, std::string("The picture could not be encoded") });
        else
            finish_shot(shot, Snapshot { std::move(png), std::nullopt });
        return;
    }
    // The index moves on before the request, so the callback finds the following view even if it
    // is called at once.
    DesktopWebView* view = shot->views[shot->next++];
    view->texture_snapshot([shot, view](GdkTexture* texture, std::string error) {
        auto alive = shot->alive.lock();
        if (!alive || !*alive) {
            finish_shot(shot, Snapshot { std::nullopt, std::string("The window is gone") });
            return;
        }
        // One view that fails ends the whole picture; no partial one is delivered. An empty error
        // message is passed on as no message at all.
        if (!texture) {
            finish_shot(
                shot, Snapshot { std::nullopt, error.empty() ? std::nullopt : std::optional<std::string>(error) });
            return;
        }
        graphene_rect_t bounds;
        // The bounds are relative to the widget being pictured, which is the coordinate system the
        // cairo context draws in. A view without a common ancestor with it has no such bounds and
        // is left out.
        if (gtk_widget_compute_bounds(view->widget(), shot->target, &bounds))
            draw_texture(shot->cr, texture, bounds);
        continue_shot(shot);
    });
}

} // namespace

DesktopWindow::DesktopWindow(GtkApplication* application, const WindowOptions& options)
    : headless_(options.headless)
{
    install_style();
    window_ = gtk_application_window_new(application);
    // The window object holds a reference of its own, so window_ stays valid until the destructor
    // releases it, even after GTK has destroyed the window.
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    double width = options.width, height = options.height;
    if (options.savedFrame) {
        double x = 0, y = 0, w = 0, h = 0;
        // The saved frame counts only when all four numbers parse and the size is positive;
        // otherwise the size from the options stands. "{{0, 0}, {1280, 800}}" gives 1280 by 800.
        // The origin is read for the sake of the format and not used.
        if (std::sscanf(options.savedFrame->c_str(), "{{%lf, %lf}, {%lf, %lf}}", &x, &y, &w, &h) == 4 && w > 0
            && h > 0) {
            width = w;
            height = h;
        }
    }
    gtk_window_set_default_size(GTK_WINDOW(window_), int(width), int(height));
    gtk_widget_set_size_request(window_, int(options.minWidth), int(options.minHeight));
    if (headless_)
        gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);

    paned_ = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_paned_set_wide_handle(GTK_PANED(paned_), FALSE);
    ui_slot_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(ui_slot_, 260, -1);
    page_column_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(page_column_, 320, -1);
    gtk_paned_set_start_child(GTK_PANED(paned_), ui_slot_);
    gtk_paned_set_end_child(GTK_PANED(paned_), page_column_);
    // The interface keeps its width when the window is resized; the page column takes the change.
    gtk_paned_set_resize_start_child(GTK_PANED(paned_), FALSE);
    gtk_paned_set_resize_end_child(GTK_PANED(paned_), TRUE);
    // With shrinking off, the divider stops at the size requests set above: 260 for the interface
    // and 320 for the page column.
    gtk_paned_set_shrink_start_child(GTK_PANED(paned_), FALSE);
    gtk_paned_set_shrink_end_child(GTK_PANED(paned_), FALSE);
    gtk_paned_set_position(GTK_PANED(paned_), int(options.divider));
    gtk_window_set_child(GTK_WINDOW(window_), paned_);

    toolbar_box_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 3);
    gtk_widget_add_css_class(toolbar_box_, "vindo-toolbar");
    gtk_widget_set_margin_start(toolbar_box_, 6);
    gtk_widget_set_margin_end(toolbar_box_, 6);
    back_ = icon_button("go-previous-symbolic", "Back");
    forward_ = icon_button("go-next-symbolic", "Forward");
    reload_ = icon_button("view-refresh-symbolic", "Reload");
    share_ = icon_button("emblem-shared-symbolic", "Share");
    downloads_ = icon_button("folder-download-symbolic", "Downloads");
    address_ = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(address_), "Search or enter an address");
    gtk_accessible_update_property(GTK_ACCESSIBLE(address_), GTK_ACCESSIBLE_PROPERTY_LABEL, "Address and search", -1);
    gtk_widget_set_hexpand(address_, TRUE);
    gtk_widget_set_valign(address_, GTK_ALIGN_CENTER);
    for (GtkWidget* w : { back_, forward_, reload_, address_, share_, downloads_ }) {
        if (w != address_)
            gtk_widget_set_valign(w, GTK_ALIGN_CENTER);
        gtk_box_append(GTK_BOX(toolbar_box_), w);
    }
    gtk_box_append(GTK_BOX(page_column_), toolbar_box_);

    // The find bar is a row of the column between the toolbar and the page, so showing it pushes
    // the page down instead of covering it.
    find_bar_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_margin_top(find_bar_, 4);
    gtk_widget_set_margin_bottom(find_bar_, 4);
    gtk_widget_set_margin_start(find_bar_, 8);
    gtk_widget_set_margin_end(find_bar_, 8);
    find_entry_ = gtk_search_entry_new();
    g_object_set(find_entry_, "placeholder-text", "Find in page", nullptr);
    gtk_widget_set_hexpand(find_entry_, TRUE);
    GtkWidget* previous = gtk_button_new_with_label("Previous");
    GtkWidget* next = gtk_button_new_with_label("Next");
    GtkWidget* done = gtk_button_new_with_label("Done");
    for (GtkWidget* w : { find_entry_, previous, next, done })
        gtk_box_append(GTK_BOX(find_bar_), w);
    gtk_widget_set_visible(find_bar_, FALSE);
    gtk_box_append(GTK_BOX(page_column_), find_bar_);

    overlay_ = gtk_overlay_new();
    gtk_widget_set_hexpand(overlay_, TRUE);
    gtk_widget_set_vexpand(overlay_, TRUE);
    page_slot_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The page slot is the overlay's main child and the error page is laid over it. Showing an
    // error therefore leaves the page widget where it is, and hiding the error uncovers it again.
    gtk_overlay_set_child(GTK_OVERLAY(overlay_), page_slot_);
    error_page_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_widget_add_css_class(error_page_, "vindo-error");
    GtkWidget* error_column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_widget_set_valign(error_column, GTK_ALIGN_CENTER);
    gtk_widget_set_halign(error_column, GTK_ALIGN_CENTER);
    gtk_widget_set_vexpand(error_column, TRUE);
    error_heading_ = gtk_label_new(kErrorHeading);
    gtk_widget_add_css_class(error_heading_, "vindo-error-heading");
    error_host_ = gtk_label_new("");
    error_reason_ = gtk_label_new("");
    gtk_label_set_wrap(GTK_LABEL(error_reason_), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(error_reason_), 60);
    gtk_label_set_justify(GTK_LABEL(error_reason_), GTK_JUSTIFY_CENTER);
    error_retry_ = gtk_button_new_with_label(kRetryTitle);
    gtk_widget_set_halign(error_retry_, GTK_ALIGN_CENTER);
    for (GtkWidget* w : { error_heading_, error_host_, error_reason_, error_retry_ })
        gtk_box_append(GTK_BOX(error_column), w);
    gtk_box_append(GTK_BOX(error_page_), error_column);
    gtk_widget_set_visible(error_page_, FALSE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), error_page_);
    gtk_box_append(GTK_BOX(page_column_), overlay_);

    // The label for page texts is made once and moves in and out of the page slot. It needs a
    // reference of its own, since removing it from the slot drops the slot's reference and would
    // otherwise free it.
    status_label_ = gtk_label_new("");
    g_object_ref_sink(status_label_);
    gtk_label_set_wrap(GTK_LABEL(status_label_), TRUE);
    gtk_label_set_justify(GTK_LABEL(status_label_), GTK_JUSTIFY_CENTER);
    gtk_widget_add_css_class(status_label_, "dim-label");
    gtk_widget_set_vexpand(status_label_, TRUE);
    gtk_widget_set_valign(status_label_, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(status_label_, 20);
    gtk_widget_set_margin_end(status_label_, 20);

    // The plus sign turns the lambda without captures into a plain function pointer, which
    // G_CALLBACK can cast. The window object travels as the user data, here and in the connections
    // below.
    g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
        return static_cast<DesktopWindow*>(self)->on_close_request();
    }),
        this);
    g_signal_connect(window_, "notify::focus-widget",
        G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) { static_cast<DesktopWindow*>(self)->on_focus(); }), this);
    // GTK 4 updates the default size as the user resizes the window, so these two properties serve
    // as the resize event.
    g_signal_connect(window_, "notify::default-width",
        G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) { static_cast<DesktopWindow*>(self)->on_size(); }), this);
    g_signal_connect(window_, "notify::default-height",
        G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) { static_cast<DesktopWindow*>(self)->on_size(); }), this);
    // Connected after the first position was set, so the starting divider is not reported as a
    // move.
    g_signal_connect(paned_, "notify::position",
        G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) { static_cast<DesktopWindow*>(self)->on_divider(); }),
        this);
    g_signal_connect(address_, "activate",
        G_CALLBACK(+[](GtkEntry*, gpointer self) { static_cast<DesktopWindow*>(self)->on_address_activate(); }), this);
    struct Binding {
        GtkWidget* button;
        ToolbarAction action;
    };
    for (Binding b : { Binding { back_, ToolbarAction::back }, Binding { forward_, ToolbarAction::forward },
             Binding { reload_, ToolbarAction::reloadOrStop }, Binding { share_, ToolbarAction::share },
             Binding { downloads_, ToolbarAction::downloads } }) {
        // The action is stored one higher than its number, because a null pointer means no data to
        // GObject. An action numbered 0 is stored as 1, and the handler takes the 1 off again.
        g_object_set_data(G_OBJECT(b.button), "vindo-action", GINT_TO_POINTER(int(b.action) + 1));
        g_signal_connect(b.button, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer self) {
            int action = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "vindo-action")) - 1;
            static_cast<DesktopWindow*>(self)->on_toolbar(ToolbarAction(action));
        }),
            this);
    }
    g_signal_connect(find_entry_, "activate", G_CALLBACK(+[](GtkSearchEntry*, gpointer self) {
        static_cast<DesktopWindow*>(self)->on_find(FindAction::next);
    }),
        this);
    // Escape ends the search as Done does: in the field the entry's own stop-search says so, on
    // the bar's buttons the bar's shortcut.
    g_signal_connect(find_entry_, "stop-search", G_CALLBACK(+[](GtkSearchEntry*, gpointer self) {
        static_cast<DesktopWindow*>(self)->on_find(FindAction::done);
    }),
        this);
    GtkEventController* escape = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(escape),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
            gtk_callback_action_new(
                +[](GtkWidget*, GVariant*, gpointer self) -> gboolean {
                    static_cast<DesktopWindow*>(self)->on_find(FindAction::done);
                    // TRUE marks the key as handled, so Escape goes no further than the bar.
                    return TRUE;
                },
                this, nullptr)));
    gtk_widget_add_controller(find_bar_, escape);
    g_signal_connect(next, "clicked",
        G_CALLBACK(+[](GtkButton*, gpointer self) { static_cast<DesktopWindow*>(self)->on_find(FindAction::next); }),
        this);
    g_signal_connect(previous, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
        static_cast<DesktopWindow*>(self)->on_find(FindAction::previous);
    }),
        this);
    g_signal_connect(done, "clicked",
        G_CALLBACK(+[](GtkButton*, gpointer self) { static_cast<DesktopWindow*>(self)->on_find(FindAction::done); }),
        this);
    g_signal_connect(error_retry_, "clicked",
        G_CALLBACK(+[](GtkButton*, gpointer self) { static_cast<DesktopWindow*>(self)->on_retry(); }), this);
    // Applies the default state once, so the buttons and the remembered toolbar state agree before
    // the first real update.
    setToolbar({});
}

DesktopWindow::~DesktopWindow()
{
    *alive_ = false;
    // Taking the widgets apart below can still set off handlers, and from here on they must not
    // reach the delegate.
    delegate_ = nullptr;
    // Withdraws the weak pointer GObject holds to the keyboard_ member. Left in place, it would be
    // written to when that widget dies, after this object is gone.
    hold_keyboard(nullptr);
    // Removing a focused child changes the window's focus, so the handlers are cut off before the
    // slots are emptied.
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(paned_, this);
    clear_page_area();
    // Web views belong to their owners; take them out before the window's widgets go.
    if (GtkWidget* child = gtk_widget_get_first_child(ui_slot_))
        gtk_box_remove(GTK_BOX(ui_slot_), child);
    // Destroying the window releases GTK's hold on it and its children; the two references taken
    // in the constructor are given back after that.
    gtk_window_destroy(GTK_WINDOW(window_));
    g_object_unref(window_);
    g_object_unref(status_label_);
}

// A view of another class has no widget to place and is ignored. The slot holds one view at a
// time, so the previous one is taken out first; its owner keeps it.
void DesktopWindow::setInterfaceView(WebView& ui)
{
    auto* view = dynamic_cast<DesktopWebView*>(&ui);
    if (!view)
        return;
    if (GtkWidget* child = gtk_widget_get_first_child(ui_slot_))
        gtk_box_remove(GTK_BOX(ui_slot_), child);
    ui_view_ = view;
    gtk_widget_set_hexpand(view->widget(), TRUE);
    gtk_widget_set_vexpand(view->widget(), TRUE);
    gtk_box_append(GTK_BOX(ui_slot_), view->widget());
}

void DesktopWindow::setTitle(const std::string& title)
{
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

std::string DesktopWindow::title() const
{
    const char* title = gtk_window_get_title(GTK_WINDOW(window_));
    return title ? title : "";
}

void DesktopWindow::show()
{
    // Also when headless: the engine throttles web views whose window is not mapped, and a
    // headless run lives on a virtual display nobody looks at.
    gtk_window_present(GTK_WINDOW(window_));
}

// Hides the window and keeps all of its widgets, so show can bring it back. The destructor is what
// destroys it.
void DesktopWindow::close()
{
    gtk_widget_set_visible(window_, FALSE);
}
bool DesktopWindow::isVisible() const
{
    return gtk_widget_get_visible(window_);
}
// A headless window is mapped as well, but it does not count as being on screen.
bool DesktopWindow::isOnScreen() const
{
    return !headless_ && gtk_widget_get_mapped(window_);
}
bool DesktopWindow::isKeyWindow() const
{
    return gtk_window_is_active(GTK_WINDOW(window_));
}

// Empties the slot whether it holds the text label or a web view. Both outlive the removal through
// references held elsewhere. The remembered page text and the error page are left as they are, so
// the callers see to those.
void DesktopWindow::clear_page_area()
{
    while (GtkWidget* child = gtk_widget_get_first_child(page_slot_))
        gtk_box_remove(GTK_BOX(page_slot_), child);
}

// A text replaces the page and also takes down the error page, which would otherwise cover it.
void DesktopWindow::showPageText(const std::string& text)
{
    clear_page_area();
    gtk_widget_set_visible(error_page_, FALSE);
    gtk_label_set_text(GTK_LABEL(status_label_), text.c_str());
    gtk_box_append(GTK_BOX(page_slot_), status_label_);
    page_text_ = text;
}

// Puts the view in the page slot in place of a text or another view. Unlike showPageText it leaves
// the error page as it is, so an error stays on top until hideErrorPage is called.
void DesktopWindow::showPageView(WebView& page)
{
    auto* view = dynamic_cast<DesktopWebView*>(&page);
    if (!view)
        return;
    clear_page_area();
    page_text_.reset();
    gtk_widget_set_hexpand(view->widget(), TRUE);
    gtk_widget_set_vexpand(view->widget(), TRUE);
    // A widget can have only one parent. A view that already sat in this slot was taken out above;
    // this handles one that still sits in another box.
    if (GtkWidget* parent = gtk_widget_get_parent(view->widget()); parent && GTK_IS_BOX(parent))
        gtk_box_remove(GTK_BOX(parent), view->widget());
    gtk_box_append(GTK_BOX(page_slot_), view->widget());
}

// Fills in the texts before the page becomes visible, so the old ones do not flash up. The texts
// are also kept in error_texts_.
void DesktopWindow::showErrorPage(const ErrorPageTexts& texts)
{
    error_texts_ = texts;
    gtk_label_set_text(GTK_LABEL(error_heading_), texts.heading.c_str());
    gtk_label_set_text(GTK_LABEL(error_host_), texts.host.c_str());
    gtk_label_set_text(GTK_LABEL(error_reason_), texts.reason.c_str());
    gtk_button_set_label(GTK_BUTTON(error_retry_), texts.retry.c_str());
    gtk_widget_set_visible(error_page_, TRUE);
}

void DesktopWindow::hideErrorPage()
{
    gtk_widget_set_visible(error_page_, FALSE);
}
bool DesktopWindow::errorPageVisible() const
{
    return gtk_widget_get_visible(error_page_);
}
std::optional<std::string> DesktopWindow::pageText() const
{
    return page_text_;
}

// One button both reloads and stops, so its icon, tooltip and spoken label change together with
// the loading state. Downloads has no flag here and stays enabled.
void DesktopWindow::setToolbar(const ToolbarState& state)
{
    toolbar_ = state;
    gtk_widget_set_sensitive(back_, state.backEnabled);
    gtk_widget_set_sensitive(forward_, state.forwardEnabled);
    gtk_widget_set_sensitive(reload_, state.reloadEnabled);
    gtk_widget_set_sensitive(share_, state.shareEnabled);
    const char* word = state.loading ? "Stop" : "Reload";
    gtk_button_set_icon_name(GTK_BUTTON(reload_), state.loading ? "process-stop-symbolic" : "view-refresh-symbolic");
    gtk_widget_set_tooltip_text(reload_, word);
    gtk_accessible_update_property(GTK_ACCESSIBLE(reload_), GTK_ACCESSIBLE_PROPERTY_LABEL, word, -1);
    // GTK expects a fraction from 0 to 1, so the progress is clamped. Zero draws no bar, which is
    // how the bar disappears when loading ends.
    gtk_entry_set_progress_fraction(GTK_ENTRY(address_), state.loading ? std::clamp(state.progress, 0.0, 1.0) : 0.0);
}

// Writes the address in the form editing_ calls for, so callers set that flag first. While
// editing, the field holds the full address without the lock; otherwise it holds the short
// presentation.
void DesktopWindow::show_address_text()
{
    setting_text_ = true;
    if (editing_) {
        gtk_editable_set_text(GTK_EDITABLE(address_), full_url_.c_str());
        gtk_entry_set_icon_from_icon_name(GTK_ENTRY(address_), GTK_ENTRY_ICON_PRIMARY, nullptr);
    } else {
        // The calm form: no scheme, the host in bold, a lock for a secure page.
        AddressPresentation shown = AddressPresentation::of(full_url_);
        gtk_editable_set_text(GTK_EDITABLE(address_), shown.text.c_str());
        PangoAttrList* attributes = pango_attr_list_new();
        // Pango wants byte offsets, while the host range counts UTF-16 units, so the loop keeps
        // both counts. For "bücher.de/a" with a range of 0 and 9, start is byte 0 and end is byte
        // 10, because the ü takes two bytes but one unit. The end is noted after a character is
        // counted, so it lies just past the host's last character.
        if (shown.hostRange) {
            std::size_t units = 0;
            guint start = 0, end = 0;
            const char* base = shown.text.c_str();
            for (const char* p = base; *p; p = g_utf8_next_char(p)) {
                if (units == shown.hostRange->location)
                    start = guint(p - base);
                units += g_utf8_get_char(p) > 0xFFFF ? 2 : 1;
                if (units == shown.hostRange->location + shown.hostRange->length)
                    end = guint(g_utf8_next_char(p) - base);
            }
            // A range that matches no character boundary leaves end at or before start, and then
            // nothing is made bold.
            if (end > start) {
                PangoAttribute* bold = pango_attr_weight_new(PANGO_WEIGHT_BOLD);
                bold->start_index = start;
                bold->end_index = end;
                // The list takes over the attribute, so only the list itself is released below.
                pango_attr_list_insert(attributes, bold);
            }
        }
        gtk_entry_set_attributes(GTK_ENTRY(address_), attributes);
        pango_attr_list_unref(attributes);
        gtk_entry_set_icon_from_icon_name(
            GTK_ENTRY(address_), GTK_ENTRY_ICON_PRIMARY, shown.secure ? "channel-secure-symbolic" : nullptr);
    }
    gtk_widget_set_tooltip_text(address_, full_url_.c_str());
    setting_text_ = false;
}

// A page may change its address while the user is typing. The new one is remembered and shown in
// the tooltip, but the text being edited is left alone until the edit ends.
void DesktopWindow::setAddress(const std::string& fullURL)
{
    full_url_ = fullURL;
    if (!editing_)
        show_address_text();
    else
        gtk_widget_set_tooltip_text(address_, full_url_.c_str());
}

AddressState DesktopWindow::address() const
{
    return { full_url_, editable_text(address_), editing_ };
}

// While a menu has the keyboard, the answer is the widget that had it before. Menu items and the
// focus queries thus see the place the user was working in.
GtkWidget* DesktopWindow::focused_widget() const
{
    GtkWidget* focused = gtk_root_get_focus(GTK_ROOT(window_));
    return in_menu(focused) ? keyboard_ : focused;
}

// keyboard_ is a weak pointer: GObject sets it to null when the widget is finalized. The old
// registration has to be removed before the member changes, or the death of the former widget
// would clear the new value.
void DesktopWindow::hold_keyboard(GtkWidget* widget)
{
    if (keyboard_ == widget)
        return;
    if (keyboard_)
        g_object_remove_weak_pointer(G_OBJECT(keyboard_), reinterpret_cast<gpointer*>(&keyboard_));
    keyboard_ = widget;
    if (keyboard_)
        g_object_add_weak_pointer(G_OBJECT(keyboard_), reinterpret_cast<gpointer*>(&keyboard_));
}

// Runs on every focus change and tells three cases apart. Outside the menus, the widget is
// remembered and the address field starts or ends its edit. Inside an open menu, only that fact is
// noted. On the bare bar after a menu was open, the keyboard is given back.
void DesktopWindow::on_focus()
{
    GtkWidget* focused = gtk_root_get_focus(GTK_ROOT(window_));
    if (!in_menu(focused)) {
        menu_opened_ = false;
        hold_keyboard(focused);
        on_address_focus(inside(focused, address_));
        return;
    }
    if (!in_menu_bar_only(focused)) {
        menu_opened_ = true;
        return;
    }
    // F10 gives the bar the keyboard before its menu opens: only a menu that closed gives it back.
    if (!menu_opened_)
        return;
    // A menu takes the keyboard while it is open, and the bar keeps it once the menu closed. The
    // items act on what had it before, and an address being edited stays in its edit.
    std::weak_ptr<bool> alive = alive_;
    struct Later {
        DesktopWindow* window;
        std::weak_ptr<bool> alive;
    };
    // The focus is given back from an idle callback, once the current change is over. By then the
    // window may be gone or the focus may have moved on, for instance into the next menu, so both
    // are checked again.
    g_idle_add_once(
        [](gpointer data) {
            std::unique_ptr<Later> later(static_cast<Later*>(data));
            if (later->alive.lock() && in_menu_bar_only(gtk_root_get_focus(GTK_ROOT(later->window->window_))))
                later->window->restoreKeyboard();
        },
        new Later { this, alive });
}

// Asks for the real focus, since focused_widget would answer with the widget from before the menu.
bool DesktopWindow::menuHasKeyboard() const
{
    return in_menu(gtk_root_get_focus(GTK_ROOT(window_)));
}

// Does nothing unless a menu or the bar has the keyboard, so a focus the user has moved elsewhere
// is kept. If the remembered widget has died or is no longer mapped, the window is left without a
// focus, which also frees the bar.
void DesktopWindow::restoreKeyboard()
{
    if (!in_menu(gtk_root_get_focus(GTK_ROOT(window_))))
        return;
    if (!keyboard_ || !gtk_widget_get_mapped(keyboard_))
        gtk_root_set_focus(GTK_ROOT(window_), nullptr);
    else if (GTK_IS_TEXT(keyboard_))
        gtk_text_grab_focus_without_selecting(GTK_TEXT(keyboard_)); // the selection is what Cut takes
    else
        gtk_widget_grab_focus(keyboard_);
}

// Entering the field shows the full address with all of it selected, ready to be typed over;
// leaving it brings back the short form, and typed text that was not submitted is dropped. The
// early return matters because focusAddress and the focus signal can both report the same change,
// and a second run would undo a selection.
void DesktopWindow::on_address_focus(bool focused)
{
    if (focused == editing_)
        return;
    editing_ = focused;
    if (editing_) {
        // The bold range belongs to the short form and would mark the wrong bytes in the full
        // address.
        gtk_entry_set_attributes(GTK_ENTRY(address_), nullptr);
        show_address_text();
        gtk_editable_select_region(GTK_EDITABLE(address_), 0, -1);
    } else {
        show_address_text();
    }
}

// Starts the edit directly instead of relying on the focus signal, so the field holds the full
// address by the time this returns. Selecting again covers a field that was already being edited.
void DesktopWindow::focusAddress()
{
    gtk_widget_grab_focus(address_);
    on_address_focus(true);
    gtk_editable_select_region(GTK_EDITABLE(address_), 0, -1);
}

// Opens the address for editing, optionally replaces part of it, and reports the text before and
// after with the selection in UTF-16 units. No value means the field did not get the keyboard; the
// string "range" means the positions do not fit the text. In both cases the new address has
// already been set.
std::optional<std::variant<AddressEdit, std::string>> DesktopWindow::editAddress(const std::string& url,
    const std::optional<std::string>& replacement, std::optional<long long> location, std::optional<long long> length)
{
    setAddress(url);
    focusAddress();
    if (!inside(focused_widget(), address_))
        return std::nullopt;
    AddressEdit edit;
    edit.before = editable_text(address_);
    edit.focused = editing_;
    edit.isKeyWindow = isKeyWindow();
    if (replacement) {
        std::string text = editable_text(address_);
        long long total = (long long)utf16_length(text);
        // Without a location the replacement goes to the end, and without a length nothing is
        // removed. In "abcdef", location 2 and length 3 replace "cde".
        long long at = location.value_or(total);
        long long count = length.value_or(0);
        // Comparing count with total - at avoids the sum at + count, which could overflow for huge
        // input. The test on at comes first, so the difference is not negative.
        if (at < 0 || count < 0 || at > total || count > total - at)
            return std::variant<AddressEdit, std::string>(std::string("range"));
        int start = chars_for_utf16(text, std::size_t(at));
        int end = chars_for_utf16(text, std::size_t(at + count));
        gtk_editable_delete_text(GTK_EDITABLE(address_), start, end);
        int position = start;
        // The length is in bytes, while position is in characters. GTK moves position past the
        // inserted text, and the cursor goes there.
        gtk_editable_insert_text(GTK_EDITABLE(address_), replacement->c_str(), int(replacement->size()), &position);
        gtk_editable_set_position(GTK_EDITABLE(address_), position);
    }
    edit.after = editable_text(address_);
    int start = 0, end = 0;
    gtk_editable_get_selection_bounds(GTK_EDITABLE(address_), &start, &end);
    // With nothing selected, both ends become the cursor position, so the result has that location
    // and a length of 0.
    if (start == end)
        start = end = gtk_editable_get_position(GTK_EDITABLE(address_));
    edit.selectionLocation = utf16_for_chars(edit.after, start);
    edit.selectionLength = utf16_for_chars(edit.after, end) - edit.selectionLocation;
    return std::variant<AddressEdit, std::string>(edit);
}

// Takes the same path as typing and pressing Enter: the edit starts first, since starting it fills
// the field with the current address and would overwrite the text.
void DesktopWindow::submitAddressText(const std::string& text)
{
    focusAddress();
    gtk_editable_set_text(GTK_EDITABLE(address_), text.c_str());
    on_address_activate();
}

void DesktopWindow::on_address_activate()
{
    if (delegate_)
        delegate_->addressSubmitted(editable_text(address_));
}

// Showing the bar puts the keyboard in its field. Hiding it here does not hand the keyboard back
// to the page; on_find does that when the user ends the search.
void DesktopWindow::setFindBarVisible(bool visible)
{
    gtk_widget_set_visible(find_bar_, visible);
    if (visible)
        gtk_widget_grab_focus(find_entry_);
}

bool DesktopWindow::findBarVisible() const
{
    return gtk_widget_get_visible(find_bar_);
}
std::string DesktopWindow::findText() const
{
    return editable_text(find_entry_);
}

// The "error" class is the theme's mark for a failed entry; it stays until a later search
// succeeds.
void DesktopWindow::setFindResult(bool found)
{
    if (found)
        gtk_widget_remove_css_class(find_entry_, "error");
    else
        gtk_widget_add_css_class(find_entry_, "error");
}

void DesktopWindow::showSharePicker(const std::string& url)
{
    // The desktop has no common sharing service: the picker offers the link to the clipboard
    // and to a new mail.
    GtkWidget* popover = gtk_popover_new();
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget* copy = gtk_button_new_with_label("Copy Link");
    GtkWidget* mail = gtk_button_new_with_label("Email Link");
    gtk_button_set_has_frame(GTK_BUTTON(copy), FALSE);
    gtk_button_set_has_frame(GTK_BUTTON(mail), FALSE);
    gtk_box_append(GTK_BOX(column), copy);
    gtk_box_append(GTK_BOX(column), mail);
    gtk_popover_set_child(GTK_POPOVER(popover), column);
    // A popover attached with set_parent is not held by a container, so it has to be unparented by
    // hand when it closes.
    gtk_widget_set_parent(popover, share_);
    // The buttons are clicked after this method has returned, so the popover carries its own copy
    // of the address, which is freed along with it.
    g_object_set_data_full(G_OBJECT(popover), "vindo-url", g_strdup(url.c_str()), g_free);
    g_signal_connect(copy, "clicked", G_CALLBACK(+[](GtkButton*, gpointer popover) {
        const char* url = static_cast<const char*>(g_object_get_data(G_OBJECT(popover), "vindo-url"));
        gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(popover)), url);
        gtk_popover_popdown(GTK_POPOVER(popover));
    }),
        popover);
    g_signal_connect(mail, "clicked", G_CALLBACK(+[](GtkButton*, gpointer popover) {
        const char* url = static_cast<const char*>(g_object_get_data(G_OBJECT(popover), "vindo-url"));
        // The address becomes the value of a mailto field, so characters with a meaning there must
        // be escaped: "a&b" becomes "a%26b" and cannot begin another field.
        char* body = g_uri_escape_string(url, nullptr, FALSE);
        std::string mailto = std::string("mailto:?body=") + body;
        g_free(body);
        open_with_desktop(mailto, nullptr);
        gtk_popover_popdown(GTK_POPOVER(popover));
    }),
        popover);
    g_signal_connect(popover, "closed", G_CALLBACK(+[](GtkPopover* popover, gpointer) {
        // The popover is still emitting its signal here. Unparenting drops the last hold on it, so
        // that waits until the main loop is idle.
        g_idle_add_once([](gpointer popover) { gtk_widget_unparent(GTK_WIDGET(popover)); }, popover);
    }),
        nullptr);
    gtk_popover_popup(GTK_POPOVER(popover));
}

// Sorts the focused widget into the regions the shell knows. The retry button lies in the overlay
// rather than in the page slot, so it is a case of its own. Toolbar buttons and the find bar's
// buttons give other.
Window::Focus DesktopWindow::focus() const
{
    GtkWidget* focused = focused_widget();
    if (!focused)
        return Focus::none;
    if (inside(focused, address_))
        return Focus::address;
    if (inside(focused, error_retry_))
        return Focus::retry;
    if (inside(focused, find_entry_))
        return Focus::findField;
    if (inside(focused, ui_slot_))
        return Focus::interface;
    if (inside(focused, page_slot_))
        return Focus::page;
    return Focus::other;
}

// An empty slot leaves the focus where it is. The address case goes through focusAddress, so it
// also starts an edit, while none and other both clear the focus.
void DesktopWindow::setFocus(Focus focus)
{
    switch (focus) {
    case Focus::page:
        if (GtkWidget* page = gtk_widget_get_first_child(page_slot_))
            gtk_widget_grab_focus(page);
        break;
    case Focus::interface:
        if (GtkWidget* ui = gtk_widget_get_first_child(ui_slot_))
            gtk_widget_grab_focus(ui);
        break;
    case Focus::address:
        focusAddress();
        break;
    case Focus::retry:
        gtk_widget_grab_focus(error_retry_);
        break;
    case Focus::findField:
        gtk_widget_grab_focus(find_entry_);
        break;
    case Focus::none:
    case Focus::other:
        gtk_root_set_focus(GTK_ROOT(window_), nullptr);
        break;
    }
}

WindowMetrics DesktopWindow::metrics() const
{
    return { double(gtk_widget_get_height(toolbar_box_)), double(gtk_widget_get_width(page_column_)),
        double(gtk_widget_get_width(address_)) };
}

void DesktopWindow::setContentSize(double width, double height)
{
    gtk_window_set_default_size(GTK_WINDOW(window_), int(width), int(height));
}

void DesktopWindow::setDivider(double uiWidth)
{
    gtk_paned_set_position(GTK_PANED(paned_), int(uiWidth));
}

// This is a setting of the default display's GTK settings, so it changes every window of the
// process that uses them, not just this one.
void DesktopWindow::setDarkAppearance(bool dark)
{
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// Draws the widgets at once and leaves the web views to continue_shot. The completion can run
// before this returns: when the window has no size yet, or when there is no web view to wait for.
void DesktopWindow::snapshot(bool toolbarOnly, std::optional<double> scale, std::function<void(Snapshot)> completion)
{
    GtkWidget* target = toolbarOnly ? toolbar_box_ : paned_;
    int width = gtk_widget_get_width(target);
    int height = gtk_widget_get_height(target);
    if (width <= 0 || height <= 0) {
        completion(Snapshot { std::nullopt, std::string("The window has not been laid out") });
        return;
    }
    // Without a given scale, the picture matches the pixels of the screen. At factor 2, a toolbar
    // of 1200 by 38 becomes 2400 by 76 pixels, and scaling the context lets the drawing below go
    // on in widget units.
    double factor = scale.value_or(double(gtk_widget_get_scale_factor(window_)));
    auto shot = std::make_shared<Shot>();
    shot->alive = alive_;
    shot->target = target;
    shot->completion = std::move(completion);
    shot->surface = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, int(std::lround(width * factor)), int(std::lround(height * factor)));
    shot->cr = cairo_create(shot->surface);
    cairo_scale(shot->cr, factor, factor);
    // White goes underneath, so parts the widgets leave transparent do not end up transparent in
    // the PNG.
    cairo_set_source_rgb(shot->cr, 1, 1, 1);
    cairo_paint(shot->cr);
    GdkPaintable* paintable = gtk_widget_paintable_new(target);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
    // A widget that draws nothing yields no node, and the white ground stands.
    if (GskRenderNode* node = gtk_snapshot_free_to_node(snapshot)) {
        gsk_render_node_draw(node, shot->cr);
        gsk_render_node_unref(node);
    }
    g_object_unref(paintable);
    if (!toolbarOnly) {
        // The interface view is drawn only while it sits in this window's slot.
        if (ui_view_ && gtk_widget_get_parent(ui_view_->widget()) == ui_slot_)
            shot->views.push_back(ui_view_);
        // The web views are painted over the finished widgets, so a page drawn here would hide an
        // error page that lies on top of it.
        if (!errorPageVisible()) {
            GtkWidget* page = gtk_widget_get_first_child(page_slot_);
            // The slot may also hold the label with a page text, which was already drawn with the
            // widgets.
            if (page && WEBKIT_IS_WEB_VIEW(page))
                if (auto* view = DesktopWebView::from_widget(WEBKIT_WEB_VIEW(page)))
                    shot->views.push_back(view);
        }
    }
    continue_shot(shot);
}

gboolean DesktopWindow::on_close_request()
{
    if (delegate_)
        delegate_->windowWillClose();
    // The application's quit path decides when the window goes.
    return TRUE;
}

// A click on Downloads calls the onDownloads callback, if set, and then goes to the delegate like
// the other actions.
void DesktopWindow::on_toolbar(ToolbarAction action)
{
    if (action == ToolbarAction::downloads && onDownloads)
        onDownloads();
    if (delegate_)
        delegate_->toolbarAction(action);
}

void DesktopWindow::on_find(FindAction action)
{
    if (action == FindAction::done) {
        // A bar that goes with the keyboard in it hands the keyboard back to the page, where the
        // search began, so that the next Find searches the page again.
        GtkWidget* focused = focused_widget();
        // Worked out before the bar is hidden, since hiding it takes the focus away from the
        // widgets in it.
        bool had_keyboard = focused && inside(focused, find_bar_);
        gtk_widget_set_visible(find_bar_, FALSE);
        if (had_keyboard)
            setFocus(Focus::page);
    }
    if (delegate_)
        delegate_->findAction(action, findText());
}

void DesktopWindow::on_retry()
{
    if (delegate_)
        delegate_->retryPressed();
}

// Follows the position property, so it reports positions set through setDivider as well as those
// dragged by the user.
void DesktopWindow::on_divider()
{
    if (delegate_)
        delegate_->dividerMoved(gtk_paned_get_position(GTK_PANED(paned_)));
}

void DesktopWindow::on_size()
{
    // A headless run reports no sizes to the delegate.
    if (headless_ || !delegate_)
        return;
    int width = 0, height = 0;
    gtk_window_get_default_size(GTK_WINDOW(window_), &width, &height);
    char frame[96];
    // Written in the form the constructor reads back, with a fixed origin: 1280 by 800 becomes
    // "{{0, 0}, {1280, 800}}". Two ints of at most 11 characters each make 36 characters at the
    // longest, which fits the buffer.
    std::snprintf(frame, sizeof frame, "{{0, 0}, {%d, %d}}", width, height);
    delegate_->frameChanged(frame);
}

} // namespace vindo::browser
