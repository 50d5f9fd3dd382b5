-- The pool, the stations, the blocks handed out and the production log.
-- Addresses are 48-bit integers (byte 0 most significant); times are UTC
-- texts as 2026-01-31T12:00:00Z.

-- One row that every change of the pool locks first, so that adding ranges
-- and reserving blocks take turns.
CREATE TABLE pool_lock (id INTEGER PRIMARY KEY CHECK (id = 1));
INSERT INTO pool_lock (id) VALUES (1);

CREATE TABLE ranges (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    first_mac INTEGER NOT NULL,
    last_mac INTEGER NOT NULL,
    added TEXT NOT NULL,
    CHECK (first_mac <= last_mac)
);

CREATE TABLE stations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    host TEXT NOT NULL,
    pid INTEGER NOT NULL,
    started TEXT NOT NULL,
    ended TEXT
);

-- A block of consecutive addresses given to one board. A released block is
-- deleted, so its addresses are free again; used and spoiled ones stay.
CREATE TABLE blocks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    range_id INTEGER NOT NULL REFERENCES ranges (id),
    first_mac INTEGER NOT NULL UNIQUE,
    mac_count INTEGER NOT NULL CHECK (mac_count >= 1),
    state TEXT NOT NULL CHECK (state IN ('reserved', 'used', 'spoiled')),
    station_id INTEGER NOT NULL REFERENCES stations (id),
    slot TEXT NOT NULL,
    reserved TEXT NOT NULL,
    resolved TEXT
);
CREATE INDEX blocks_state ON blocks (state, station_id);

CREATE TABLE boards (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    block_id INTEGER REFERENCES blocks (id),
    station TEXT NOT NULL,
    slot TEXT NOT NULL,
    chip TEXT NOT NULL,
    ports INTEGER NOT NULL,
    old_mac TEXT,
    mac TEXT,
    mac_count INTEGER NOT NULL,
    serial TEXT,
    image_sha256 TEXT,
    started TEXT NOT NULL,
    finished TEXT NOT NULL,
    result TEXT NOT NULL CHECK (result IN ('ok', 'failed')),
    error TEXT
);
CREATE INDEX boards_mac ON boards (mac);
