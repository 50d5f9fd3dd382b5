-- Leases: addresses a station keeps in a file of its own, so that it goes on
-- programming boards while it cannot reach this database. Leased addresses
-- leave the free-space index when the lease takes them and count as
-- reserved (by the lease) until a record of a board that got them arrives
-- (they become a used or spoiled block), the station returns them (free
-- again), or the lease is reclaimed (they count as spoiled, never given
-- again: the station may have given them to boards it never reported).

-- Settings of the line: lease_seconds, how long a lease may be used
-- without a renewal; line_id, made here, which a station's lease file
-- names so that it is never used with another line's database.
CREATE TABLE line_settings (
    name TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
INSERT INTO line_settings (name, value) VALUES ('lease_seconds', '86400');
INSERT INTO line_settings (name, value) VALUES ('line_id', lower(hex(randomblob(16))));

-- One lease per station (its name and its PC) at a time, held by one lease
-- file (`holder`, the key the file made for itself): another file of the
-- same station may neither add to it nor renew it, since it cannot know
-- which of its addresses the first file gave to boards; `renewed` is the
-- database's clock (seconds since 1970) at the last renewal, `term` the
-- line's lease time then (s): the station may use the lease until
-- renewed + term, and a later change of the lease time counts from the
-- next renewal.
CREATE TABLE leases (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    station TEXT NOT NULL,
    machine TEXT NOT NULL,
    host TEXT NOT NULL,
    taken TEXT NOT NULL,
    renewed INTEGER NOT NULL,
    term INTEGER NOT NULL,
    reclaimed INTEGER,
    holder TEXT
);
CREATE UNIQUE INDEX leases_station ON leases (station, machine) WHERE reclaimed IS NULL;

-- The addresses a lease holds that no record has reached yet, as spans
-- (first..last, inclusive, inside one range).
CREATE TABLE lease_spans (
    first_mac INTEGER PRIMARY KEY,
    last_mac INTEGER NOT NULL,
    range_id INTEGER NOT NULL REFERENCES ranges (id),
    lease_id INTEGER NOT NULL REFERENCES leases (id),
    CHECK (first_mac <= last_mac)
);
CREATE INDEX lease_spans_lease ON lease_spans (lease_id);

-- The key a station gives a record it writes locally first: a record sent
-- twice is on record once.
ALTER TABLE boards ADD COLUMN record_key TEXT;
CREATE UNIQUE INDEX boards_record_key ON boards (record_key);
