// The WiGLE app's backup tables as its older versions write them (no best-position columns), for
// tests that build a backup and fill it with their own rows.
#pragma once

#define WIGLE_BACKUP_TABLES                                                                               \
    "CREATE TABLE network (bssid text primary key not null, ssid text not null, frequency int not null," \
    " capabilities text not null, lasttime long not null, lastlat double not null, lastlon double not null," \
    " type text not null default 'W');"                                                                   \
    "CREATE TABLE location (_id integer primary key autoincrement, bssid text not null, level integer not null," \
    " lat double not null, lon double not null, altitude double not null, accuracy float not null,"         \
    " time long not null);"                                                                               \
    "CREATE TABLE route (_id integer primary key autoincrement, run_id integer not null,"                  \
    " wifi_visible integer not null default 0, cell_visible integer not null default 0,"                   \
    " bt_visible integer not null default 0, lat double not null, lon double not null,"                    \
    " altitude double not null, accuracy float not null, time long not null);"
