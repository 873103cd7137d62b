// The entry procedure: banner, start directory, break routes, options, and the dispatch
// to exactly one action. Every way through ends in finish_run.
#include <cstring>

#include "app/app.h"
#include "crc/crc.h"
#include "listing/listing.h"
#include "shell/shell.h"
#include "verify/verify.h"

namespace {

// A Windows command line holds at most 32767 characters; its arguments need no more.
constexpr unsigned max_command_line = 32768;
char argument_text[max_command_line];
char *argument_list[max_command_line / 2 + 2];
char program[path_buffer_size];

}  // namespace

int main(int argc, char **argv) {
    run_started_ms = host_milliseconds();
    check_standard_streams(host_start_streams());
    work_lock();

    // argv[0] is the program's own file as the host reports it, not the word it was
    // invoked by; on Windows the rest of the line is split by the program itself.
    (void)program_path(program, sizeof program);
    int count = 0;
    char **args = argument_list;
    if (const char *line = host_command_line()) {
        if (std::strlen(line) < max_command_line) {
            count = split_command_line(line, argument_text, sizeof argument_text,
                                       argument_list, static_cast<int>(max_command_line / 2));
        }
    } else {
        count = argc > 0 ? argc - 1 : 0;
        args = argv + 1;
    }

    // The options are read before the banner, which a quiet compare run does not write;
    // a rejected argument is answered with the usage after the start as before.
    const int rejected = parse_arguments(count, args);
    const bool accepted = rejected == count;
    // --help and --version answer on standard output alone, so a script can take them whole.
    const bool asked = run_options.show_help || run_options.show_version;
    if (!accepted || !(quiet_run(run_options) || asked)) fprintfANSI2OEM(stderr, "%s v. 1.032/win\n", "Sumlark");
    current_directory(start_directory, path_buffer_size);
    if (install_break_handler(route_ctrl_c, break_handler) == break_error)
        setup_failed("the break handler");
    if (install_break_handler(route_ctrl_break, break_handler) == break_error)
        setup_failed("the break handler");

    // Two forms of one list: which of them the user wanted can't be told.
    const bool both_forms = accepted && run_options.sfv && run_options.json && !run_options.compare_mode;
    if (both_forms) fprintfANSI2OEM(stderr, "--sfv and --json : one form of the list at a time\n");
    // Only the program's own list has a place for a time beside each checksum.
    const bool timed_form = accepted && !both_forms && run_options.times && !run_options.compare_mode &&
                            (run_options.sfv || run_options.json);
    if (timed_form)
        fprintfANSI2OEM(stderr, "--times and %s : that form holds no times\n", run_options.sfv ? "--sfv" : "--json");
    if (!accepted || both_forms || timed_form) {
        // The usage alone would leave the user guessing which word was wrong.
        if (!accepted) write_rejection(stderr, count, args, rejected);
        write_usage(stderr, program);
        finish_run(-2);
    }

    const RunOptions &o = run_options;
    // Asked for by name, so they answer on standard output with 0, before any action.
    if (o.show_help) {
        write_usage(stdout, program);
        write_long_options(stdout);
        finish_run(0);
    }
    if (o.show_version) {
        fprintfANSI2OEM(stdout, "sumlark %s\n", SUMLARK_VERSION);
        finish_run(0);
    }
    // The desktop's registration stands beside the key tree: its failure is told on a line
    // of its own before the summary, whose count and text stay those of the key tree.
    char desktop_failed[path_buffer_size * 2];
    if (o.register_) {
        int failed = register_file_type(program, o.register_always_pause);
        int desktop = register_desktop(program, o.register_always_pause, desktop_failed, sizeof desktop_failed);
        if (desktop == 1) fprintfANSI2OEM(stderr, "\n\aDesktop registration failed: %s", desktop_failed);
        if (desktop == 2)
            fprintfANSI2OEM(stderr, "\n\aDesktop registration failed: the program's path can't be written into a desktop entry");
        fprintfANSI2OEM(stderr, "\nRegistered in Windows\nErrors: %d\n", failed);
        finish_run(0);
    }
    if (o.unregister) {
        int failed = unregister_file_type();
        if (unregister_desktop(desktop_failed, sizeof desktop_failed) != 0)
            fprintfANSI2OEM(stderr, "\n\aDesktop registration not removed: %s", desktop_failed);
        fprintfANSI2OEM(stderr, "\nUn-Registered in Windows\nErrors: %d\n", failed);
        finish_run(0);
    }
    if (o.batch_launch) launch_recalculation();
    if (o.progress) {
        progress_start();
        checksum_chunk_hook = progress_tick;
    }
    // A check also learns from the list's first line whether it is UTF-8; with --utf8 it
    // looks for its list in UTF-8 mode from the start.
    if (o.utf8) {
        enter_utf8_mode();
        // The names on the command line as the user typed them: on Windows the line is
        // read again in UTF-8, which holds every name the code page may lack.
        const char *line = host_command_line();
        if (line && std::strlen(line) < max_command_line) {
            count = split_command_line(line, argument_text, sizeof argument_text, argument_list,
                                       static_cast<int>(max_command_line / 2));
            run_options = RunOptions{};
            if (parse_arguments(count, argument_list) != count) finish_run(-2);
        }
    }
    if (o.no_io_uring && host_ring()) host_ring()->forbid();
    if (!o.jobs) {
        jobs_grow_to(default_jobs_most());
        jobs_range_helpers(default_range_helpers());
    }
    jobs_start(o.jobs ? o.jobs : default_jobs(), PipelineOutput{write_queued_text, allow_break});
    if (o.compare_mode) run_compare();
    finish_run(static_cast<int>(run_calculate()));
}
