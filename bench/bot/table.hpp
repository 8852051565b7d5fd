#pragma once
// The one printer of bot_bench's figures: each scenario turns its figures into a Table.

#include <string>
#include <vector>

namespace botbench {

struct Row {
    std::string Label;
    std::string Value;  // right-aligned under the other values; "" for a row of text only
    std::string Unit;
    std::string Note;  // what the figure is made of, or what it is compared with
    int Depth = 0;     // 1: a part of the nearest row above at depth 0
};

struct Table {
    std::string Title;
    std::vector<Row> Rows;
};

// To standard output, and flushed: a run of a minute shows each table as it ends.
void Print(const Table& table);

// `value` with `decimals` digits after the point ("9.81").
std::string Fixed(double value, int decimals);

}  // namespace botbench
