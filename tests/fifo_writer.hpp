#pragma once

#include <string>

#include <sys/types.h>

// A process that waits in its open of a FIFO for a reader, to write
// "data" to it; started only once it waits there, or -1.
pid_t start_fifo_writer(const std::string &fifo);

// Fails the test unless the writer still waits, then reads what it
// writes and ends it.
void expect_writer_still_waits(pid_t writer, const std::string &fifo);
