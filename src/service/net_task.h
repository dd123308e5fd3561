#pragma once
// A network task as the service assigns it ("assign_task" reply). Fixed-width,
// NUL-terminated fields in the system code page; SetField cuts a longer text on
// a character boundary.
struct NetTask {
    char product_title[64];
    char runNumber[16];
    char task_id[16];
    char file_url[512];
    char sha1[64];
    char end_time[64];
    char deviceId[176];
    char fileName[256];
    char localName[260];
};
