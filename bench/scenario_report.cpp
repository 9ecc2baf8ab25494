/*
 * Turns a flat list of benchmark records into Markdown tables, one section per scenario. A section
 * is written only when some record carries the figure that marks it, and that figure or a related
 * one also supplies the rows as (library, metric) pairs in first-seen order. Each cell is then
 * looked up by a linear scan of the records and printed through one helper, which puts a dash
 * where nothing was measured. The caller's list of expansions sets the columns and their order.
 * The last step hands the same stream and records to the hard-data writer.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "scenarios.hpp"

namespace ostra::quorvex::bench {
namespace {

// The pattern must consume exactly one double. Other text in it passes through, so "%.2f×" yields
// "4.00×". Output beyond 63 characters is cut, not overrun.
std::string format(char const* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

using row_t = std::pair<std::string, std::string>;

/// The (library, metric) pairs that have `figure`, in first-seen order.
std::vector<row_t> rows_with(std::vector<record_t> const& records, std::string const& figure) {
    std::vector<row_t> rows;
    for (record_t const& record : records)
        if (record.figure == figure) {
            // A pair recurs once per expansion or thread count, so it is added only if absent. The
            // linear search keeps the order of the records, which a sorted set would lose.
            row_t const row{record.library, record.metric};
            if (std::find(rows.begin(), rows.end(), row) == rows.end())
                rows.push_back(row);
        }
    return rows;
}

// Returns the first match, or null. The pointer refers into `records`, so the vector must stay
// alive and unchanged while it is used. The thread count is not compared; figures recorded at
// several thread counts need the `at` lookup further down. The default expansion of 0 matches
// figures that have no search breadth.
record_t const* find(std::vector<record_t> const& records, row_t const& row, std::string const& figure,
                     std::size_t expansion = 0) {
    for (record_t const& record : records)
        if (record.library == row.first && record.metric == row.second && record.figure == figure &&
            record.expansion == expansion)
            return &record;
    return nullptr;
}

// The value is divided by `scale`: `mebibyte` turns bytes into MiB, and 0.01 turns a share into a
// percentage, so 0.25 prints as 25.0. A null record becomes a dash, which lets callers pass lookup
// results unchecked.
std::string cell(record_t const* record, char const* pattern, double scale = 1) {
    return record ? format(pattern, record->value / scale) : std::string("–");
}

constexpr double mebibyte = 1024.0 * 1024.0;

// `extra_figures` and `extra_titles` must be parallel and of equal length: the header and
// alignment rows are sized by the titles, the body by the figures. `prefix` applies to the recall
// and rate figures only; extra figures are given by their full names.
void write_search_table(std::ostream& out, std::vector<record_t> const& records, std::string const& prefix,
                        std::vector<std::size_t> const& expansions, std::vector<std::string> const& extra_figures,
                        std::vector<std::string> const& extra_titles) {
    out << "| index | metric |";
    for (std::string const& title : extra_titles)
        out << ' ' << title << " |";
    for (std::size_t expansion : expansions)
        out << ' ' << expansion << " |";
    out << "\n|---|---|";
    // The first two columns are already written, so this adds one per title and expansion: 4
    // titles and 3 expansions make 9 columns in all.
    for (std::size_t i = 0; i != extra_titles.size() + expansions.size(); ++i)
        out << "--:|";
    out << '\n';
    for (row_t const& row : rows_with(records, prefix + "queries_per_second")) {
        out << "| " << row.first << " | " << row.second << " |";
        for (std::string const& figure : extra_figures) {
            // Unlike `find`, this ignores the expansion and keeps going, so the last matching
            // record wins.
            record_t const* found = nullptr;
            for (record_t const& record : records)
                if (record.library == row.first && record.metric == row.second && record.figure == figure)
                    found = &record;
            // The unit follows from the figure's name: one containing "memory" is taken as bytes
            // and shown in MiB, anything else is printed unscaled with two decimals.
            out << ' ' << (figure.find("memory") != std::string::npos ? cell(found, "%.1f", mebibyte)
                                                                        : cell(found, "%.2f"))
                << " |";
        }
        for (std::size_t expansion : expansions)
            out << ' ' << cell(find(records, row, prefix + "recall_at_10", expansion), "%.4f") << " / "
                << cell(find(records, row, prefix + "queries_per_second", expansion), "%.0f") << " |";
        out << '\n';
    }
}

} // namespace

void write_scenario_markdown(std::ostream& out, std::vector<record_t> const& records,
                             std::vector<std::size_t> const& expansions) {
    std::vector<row_t> const kinds = rows_with(records, "vector_bytes");
    if (!kinds.empty()) {
        // This table shows a single expansion: 64 if it was measured, else the first in the list.
        // `expansions` must therefore not be empty when storage records exist.
        std::size_t const shown = std::find(expansions.begin(), expansions.end(), 64) != expansions.end()
                                      ? 64
                                      : expansions.front();
        out << "\n### Storage kinds: one thread, search expansion " << shown
            << "; recall@10 against the exact neighbours in 32-bit floats\n\n"
            << "| index | metric | bytes/vector | reported MiB | file MiB | recall@10 | queries/s | × f32 queries/s |\n"
            << "|---|---|--:|--:|--:|--:|--:|--:|\n";
        for (row_t const& row : kinds) {
            record_t const* rate = find(records, row, "queries_per_second", shown);
            // The baseline is the row of exactly this name under the same metric. A rate of 1500
            // against 1000 prints 1.50, and the baseline's own row prints 1.00; a missing or zero
            // baseline gives a dash.
            record_t const* f32_rate = find(records, {"quorvex f32", row.second}, "queries_per_second", shown);
            out << "| " << row.first << " | " << row.second << " | " << cell(find(records, row, "vector_bytes"), "%.0f")
                << " | " << cell(find(records, row, "memory_usage_bytes"), "%.1f", mebibyte) << " | "
                << cell(find(records, row, "file_bytes"), "%.1f", mebibyte) << " | "
                << cell(find(records, row, "recall_at_10", shown), "%.4f") << " | " << cell(rate, "%.0f") << " | "
                << (rate && f32_rate && f32_rate->value > 0 ? format("%.2f", rate->value / f32_rate->value)
                                                            : std::string("–"))
                << " |\n";
        }
    }

    std::vector<row_t> const batch_rows = rows_with(records, "batch_rounds");
    if (!batch_rows.empty()) {
        // Like `find`, but also matches the thread count, because the build table compares the
        // same figure on many threads and on one.
        auto const at = [&](row_t const& row, std::string const& figure, std::size_t threads,
                            std::size_t expansion = 0) -> record_t const* {
            for (record_t const& record : records)
                if (record.library == row.first && record.metric == row.second && record.figure == figure &&
                    record.threads == threads && record.expansion == expansion)
                    return &record;
            return nullptr;
        };
        // The first batch record sets the thread count for the whole section; records with another
        // count appear only in the one-thread column. The fallback merely completes the lambda,
        // since `batch_rows` is not empty here.
        std::size_t const threads = [&] {
            for (record_t const& record : records)
                if (record.figure == "batch_rounds")
                    return record.threads;
            return std::size_t(1);
        }();
        out << "\n### Builds on " << threads << " threads and on one\n\n"
            << "| library | metric | " << threads << " threads s | 1 thread s | speed-up | distances a vector |\n"
            << "|---|---|--:|--:|--:|--:|\n";
        // Rows come from the build times rather than `batch_rows`, so a library without batch
        // statistics is still compared.
        for (row_t const& row : rows_with(records, "build_seconds")) {
            record_t const* many = at(row, "build_seconds", threads);
            record_t const* one = at(row, "build_seconds", 1);
            // Speed-up is the one-thread time over the many-thread time: 12 s against 3 s prints
            // 4.00×.
            out << "| " << row.first << " | " << row.second << " | " << cell(many, "%.3f") << " | "
                << cell(one, "%.3f") << " | "
                << (many && one && many->value > 0 ? format("%.2f×", one->value / many->value) : std::string("–"))
                << " | " << cell(at(row, "build_distances_per_vector", threads), "%.0f") << " |\n";
        }
        out << "\n| batch, metric | rounds | whole s | searches s (waiting) | members s (waiting) | links s "
               "(waiting) | serial steps s | repair s | threads waiting | levels on codes searched again |\n"
            << "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n";
        for (row_t const& row : batch_rows) {
            // Builds both figure names from the phase: "search" reads batch_search_seconds and
            // batch_search_wait_share. With 1.5 s and a share of 0.125 the cell reads "1.500
            // (12.5%)".
            auto const phase = [&](char const* name) {
                std::string const prefix = std::string("batch_") + name;
                return cell(at(row, prefix + "_seconds", threads), "%.3f") + " (" +
                       cell(at(row, prefix + "_wait_share", threads), "%.1f", 0.01) + "%)";
            };
            out << "| " << row.first << ", " << row.second << " | " << cell(at(row, "batch_rounds", threads), "%.0f")
                << " | " << cell(at(row, "batch_total_seconds", threads), "%.3f") << " | " << phase("search")
                << " | " << phase("members") << " | " << phase("links") << " | "
                << cell(at(row, "batch_serial_seconds", threads), "%.3f") << " | "
                << cell(at(row, "batch_repair_seconds", threads), "%.3f") << " | "
                << cell(at(row, "batch_wait_share", threads), "%.1f", 0.01) << "% | "
                << cell(at(row, "batch_searched_again_share", threads), "%.1f", 0.01) << "% |\n";
        }
        out << "\n| recall@10 by expansion of the graph built on " << threads << " threads |";
        for (std::size_t expansion : expansions)
            out << ' ' << expansion << " |";
        out << "\n|---|";
        for (std::size_t i = 0; i != expansions.size(); ++i)
            out << "--:|";
        out << '\n';
        // Recall is looked up at `threads` only, so a row whose graph was built on another count
        // shows dashes.
        for (row_t const& row : rows_with(records, "built_recall_at_10")) {
            out << "| " << row.first << ", " << row.second << " |";
            for (std::size_t expansion : expansions)
                out << ' ' << cell(at(row, "built_recall_at_10", threads, expansion), "%.4f") << " |";
            out << '\n';
        }
    }

    if (!rows_with(records, "churn_queries_per_second").empty()) {
        out << "\n### Churn: half of the index removed, as many new vectors added; recall@10 / queries per "
               "second, one thread, by search expansion\n\n";
        // The prefix selects the same rate figure as the check above, so the table has at least
        // one row. Titles pair with figures by position; reorder both lists together.
        write_search_table(out, records, "churn_", expansions,
                           {"churn_remove_seconds", "churn_add_seconds", "compact_seconds", "churn_memory_bytes"},
                           {"remove s", "add s", "compact s", "reported MiB"});
    }

    if (!rows_with(records, "sparse_queries_per_second").empty()) {
        out << "\n### Compaction target: 99% of the entries removed; recall@10 / queries per second, one thread, by "
               "search expansion\n\n";
        write_search_table(out, records, "sparse_", expansions, {"compact_seconds"}, {"compact s"});
        out << "\n| speed-up of compaction |";
        for (std::size_t expansion : expansions)
            out << ' ' << expansion << " |";
        out << "\n|---|";
        for (std::size_t i = 0; i != expansions.size(); ++i)
            out << "--:|";
        out << "\n| compacted ÷ before |";
        for (std::size_t expansion : expansions) {
            // Both names and the metric must match the records exactly, or the column shows a
            // dash. The ratio is the rate after compaction over the rate before: 5000 against 200
            // prints 25.0×.
            record_t const* before = find(records, {"quorvex 1% live", "l2sq"}, "sparse_queries_per_second", expansion);
            record_t const* after =
                find(records, {"quorvex 1% live, compacted", "l2sq"}, "sparse_queries_per_second", expansion);
            out << ' '
                << (before && after && before->value > 0 ? format("%.1f×", after->value / before->value)
                                                         : std::string("–"))
                << " |";
        }
        out << '\n';
    }
    // Runs whichever of the sections above were written, even if none were.
    write_hard_data_markdown(out, records);
}

} // namespace ostra::quorvex::bench
