#pragma once

#include <string>

#include <sys/types.h>

// A process that waits in its open of a FIFO for a reader, to write
// "data" to it; started only once it waits there, or -1.
pid_t start_fifo_writer(const std::string &fifo);

// Fails the test unless the writer still waits, then reads what it
// writes and ends it.
void expect_writer_still_waits(pid_t writer, const std::string &fifo);

// A process that holds `fifo` open for its path alone at descriptor
// `number`, so that its fd folder in /proc leads there; started only once
// it holds it, or -1.
pid_t start_fifo_holder(const std::string &fifo, int number);

// Ends a process started here, and waits for its end.
void end_process(pid_t pid);
