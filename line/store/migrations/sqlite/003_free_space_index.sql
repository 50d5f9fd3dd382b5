-- The free addresses of the pool as spans (first..last, inclusive, inside one
-- range), kept with every change of a block, so that placing a block reads
-- the lowest few spans whatever the number of blocks on record. Filled here
-- from the ranges and the blocks of earlier versions.
CREATE TABLE free_spans (
    first_mac INTEGER PRIMARY KEY,
    last_mac INTEGER NOT NULL,
    range_id INTEGER NOT NULL REFERENCES ranges (id),
    CHECK (first_mac <= last_mac)
);
INSERT INTO free_spans (first_mac, last_mac, range_id)
SELECT gap_first, gap_last, range_id FROM (
    SELECT r.id AS range_id,
           COALESCE(LAG(b.first_mac + b.mac_count) OVER (PARTITION BY r.id ORDER BY b.first_mac),
                    r.first_mac) AS gap_first,
           b.first_mac - 1 AS gap_last
    FROM ranges r JOIN blocks b ON b.first_mac BETWEEN r.first_mac AND r.last_mac
    UNION ALL
    SELECT r.id,
           COALESCE((SELECT MAX(b.first_mac + b.mac_count) FROM blocks b
                     WHERE b.first_mac BETWEEN r.first_mac AND r.last_mac), r.first_mac),
           r.last_mac
    FROM ranges r
) gaps WHERE gap_first <= gap_last;

-- The PC of a board's record, so that the newest record of a slot on a PC is
-- one index look-up however long the log.
ALTER TABLE boards ADD COLUMN machine TEXT;
UPDATE boards SET machine = (
    SELECT s.machine FROM blocks b JOIN stations s ON s.id = b.station_id
    WHERE b.id = boards.block_id);
DROP INDEX boards_slot;
CREATE INDEX boards_board ON boards (machine, slot, result, id);
CREATE INDEX stations_name ON stations (name, ended);
