// Another application at the clipboard, through the compositor's data-control protocol.
//
//   quillsay_test_clipboard_owner TYPE=FILE... [--then TYPE=FILE...]  holds the clipboard with
//       several types at once, as a browser copying an image does: offers each TYPE with the bytes of
//       FILE, prints "ready" once the selection is set, serves every request and exits when another
//       client takes it. With --then, the first request makes it copy the types after --then before
//       it answers: the clipboard changes hands while a reader is in the middle of it.
//   quillsay_test_clipboard_owner --types  prints the types the clipboard offers, one a line, and
//       nothing when it is empty (wl-paste waits for ever on an empty clipboard under KWin).
//   quillsay_test_clipboard_owner --hold TYPE  asks the clipboard's owner for TYPE, prints "asked"
//       and then never reads: a frozen application in the middle of a paste.
#include "ext-data-control-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"

#include <wayland-client.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct State;

struct Source {
    State* state;
    std::vector<std::pair<std::string, std::string>> formats;
};

struct State {
    wl_display* display = nullptr;
    std::vector<Source> sources; // offered one after the other
    std::size_t offered = 0;
    zwlr_data_control_device_v1* wlrDevice = nullptr;
    ext_data_control_device_v1* extDevice = nullptr;
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* wlr = nullptr;
    ext_data_control_manager_v1* ext = nullptr;
    bool cancelled = false;
    std::map<void*, std::vector<std::string>> offers;
    void* selection = nullptr;
};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t)
{
    auto* state = static_cast<State*>(data);
    if (!std::strcmp(interface, wl_seat_interface.name) && !state->seat)
        state->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (!std::strcmp(interface, zwlr_data_control_manager_v1_interface.name))
        state->wlr = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    else if (!std::strcmp(interface, ext_data_control_manager_v1_interface.name))
        state->ext = static_cast<ext_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &ext_data_control_manager_v1_interface, 1));
}

void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registryListener = {global, globalRemove};

void offerNext(State& state);

void send(Source* source, const char* type, int fd)
{
    State& state = *source->state;
    if (state.offered < state.sources.size()) {
        offerNext(state);
        // The reader hears of the new selection before the data it asked for: the compositor has
        // sent it that news once it answers us.
        wl_display_roundtrip(state.display);
    }
    for (const auto& [name, bytes] : source->formats) {
        if (name != type)
            continue;
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            written += std::size_t(n);
        }
        break;
    }
    close(fd);
}

void cancelled(Source* source)
{
    State& state = *source->state;
    if (source == &state.sources.back())
        state.cancelled = true;
}

const zwlr_data_control_source_v1_listener wlrSourceListener = {
    [](void* data, zwlr_data_control_source_v1*, const char* type, int32_t fd) { send(static_cast<Source*>(data), type, fd); },
    [](void* data, zwlr_data_control_source_v1*) { cancelled(static_cast<Source*>(data)); },
};
const ext_data_control_source_v1_listener extSourceListener = {
    [](void* data, ext_data_control_source_v1*, const char* type, int32_t fd) { send(static_cast<Source*>(data), type, fd); },
    [](void* data, ext_data_control_source_v1*) { cancelled(static_cast<Source*>(data)); },
};

void offerNext(State& state)
{
    Source& next = state.sources[state.offered++];
    if (state.ext) {
        auto* source = ext_data_control_manager_v1_create_data_source(state.ext);
        ext_data_control_source_v1_add_listener(source, &extSourceListener, &next);
        for (const auto& format : next.formats)
            ext_data_control_source_v1_offer(source, format.first.c_str());
        ext_data_control_device_v1_set_selection(state.extDevice, source);
    } else {
        auto* source = zwlr_data_control_manager_v1_create_data_source(state.wlr);
        zwlr_data_control_source_v1_add_listener(source, &wlrSourceListener, &next);
        for (const auto& format : next.formats)
            zwlr_data_control_source_v1_offer(source, format.first.c_str());
        zwlr_data_control_device_v1_set_selection(state.wlrDevice, source);
    }
    wl_display_flush(state.display);
}

void offered(void* data, void* offer, const char* type) { static_cast<State*>(data)->offers[offer].push_back(type); }

const zwlr_data_control_offer_v1_listener wlrOfferListener = {
    [](void* data, zwlr_data_control_offer_v1* offer, const char* type) { offered(data, offer, type); },
};
const zwlr_data_control_device_v1_listener wlrDeviceListener = {
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        zwlr_data_control_offer_v1_add_listener(offer, &wlrOfferListener, data);
    },
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<State*>(data)->selection = offer;
    },
    [](void*, zwlr_data_control_device_v1*) {},
    [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {},
};
const ext_data_control_offer_v1_listener extOfferListener = {
    [](void* data, ext_data_control_offer_v1* offer, const char* type) { offered(data, offer, type); },
};
const ext_data_control_device_v1_listener extDeviceListener = {
    [](void* data, ext_data_control_device_v1*, ext_data_control_offer_v1* offer) {
        ext_data_control_offer_v1_add_listener(offer, &extOfferListener, data);
    },
    [](void* data, ext_data_control_device_v1*, ext_data_control_offer_v1* offer) {
        static_cast<State*>(data)->selection = offer;
    },
    [](void*, ext_data_control_device_v1*) {},
    [](void*, ext_data_control_device_v1*, ext_data_control_offer_v1*) {},
};

void bindDevice(State& state)
{
    if (state.ext)
        ext_data_control_device_v1_add_listener(ext_data_control_manager_v1_get_data_device(state.ext, state.seat),
                                                &extDeviceListener, &state);
    else
        zwlr_data_control_device_v1_add_listener(zwlr_data_control_manager_v1_get_data_device(state.wlr, state.seat),
                                                 &wlrDeviceListener, &state);
}

int listTypes(wl_display* display, State& state)
{
    bindDevice(state);
    // The current selection is sent on binding, before the answer to this round trip.
    wl_display_roundtrip(display);
    if (state.selection) {
        for (const std::string& type : state.offers[state.selection])
            std::printf("%s\n", type.c_str());
    }
    wl_display_disconnect(display);
    return 0;
}

int hold(wl_display* display, State& state, const char* type)
{
    bindDevice(state);
    wl_display_roundtrip(display);
    if (!state.selection) {
        std::fprintf(stderr, "the clipboard is empty\n");
        return 1;
    }
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    if (state.ext)
        ext_data_control_offer_v1_receive(static_cast<ext_data_control_offer_v1*>(state.selection), type, fds[1]);
    else
        zwlr_data_control_offer_v1_receive(static_cast<zwlr_data_control_offer_v1*>(state.selection), type, fds[1]);
    close(fds[1]);
    // Once the compositor has answered, it has passed the request on to the owner.
    wl_display_roundtrip(display);
    std::printf("asked\n");
    std::fflush(stdout);
    for (;;)
        pause();
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    State state;
    const bool types = argc == 2 && std::string(argv[1]) == "--types";
    const bool holding = argc == 3 && std::string(argv[1]) == "--hold";
    state.sources.push_back(Source{&state, {}});
    for (int i = types || holding ? argc : 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--then") {
            state.sources.push_back(Source{&state, {}});
            continue;
        }
        const auto equals = argument.rfind('='); // types may hold one: charset=utf-8
        if (equals == std::string::npos) {
            std::fprintf(stderr, "usage: %s TYPE=FILE...\n", argv[0]);
            return 2;
        }
        std::ifstream file(argument.substr(equals + 1), std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "cannot read %s\n", argument.substr(equals + 1).c_str());
            return 2;
        }
        state.sources.back().formats.emplace_back(argument.substr(0, equals),
                                   std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
    }
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "no compositor\n");
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &state);
    wl_display_roundtrip(display);
    if (!state.seat || (!state.wlr && !state.ext)) {
        std::fprintf(stderr, "the compositor offers no data-control protocol\n");
        return 1;
    }
    if (types)
        return listTypes(display, state);
    if (holding)
        return hold(display, state, argv[2]);
    state.display = display;
    if (state.ext)
        state.extDevice = ext_data_control_manager_v1_get_data_device(state.ext, state.seat);
    else
        state.wlrDevice = zwlr_data_control_manager_v1_get_data_device(state.wlr, state.seat);
    offerNext(state);
    wl_display_roundtrip(display);
    std::printf("ready\n");
    std::fflush(stdout);
    while (!state.cancelled && wl_display_dispatch(display) >= 0) {
    }
    wl_display_disconnect(display);
    return 0;
}
