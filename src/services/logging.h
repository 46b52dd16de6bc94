#pragma once
// Logging, time and scheduling: the cron job files of the store's settings.

#include <string>
#include <vector>

// A job file in /tmp/cron.d: written with its text when `write`, else removed.
struct cron_file {
    std::string name;
    std::string text;
    bool write;
};

// The files in the order they are written; minute_now is the current minute.
std::vector<cron_file> cron_job_files(int minute_now);
