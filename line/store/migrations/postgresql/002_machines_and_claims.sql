-- A station's identity is its name and the PC it runs on (the machine
-- identity, kept beside the database settings); rows of earlier versions
-- have none and count as the PC of any station of their name.
ALTER TABLE stations ADD COLUMN machine TEXT;

-- The claim of one board (a slot of one PC) by the station working on it,
-- taken before its block is reserved and given up when the board is on
-- record: stations over the same boards never work on one board at once.
-- A claim of a station that died is taken over.
CREATE TABLE board_claims (
    machine TEXT NOT NULL,
    slot TEXT NOT NULL,
    station_id BIGINT NOT NULL REFERENCES stations (id),
    claimed TEXT NOT NULL,
    PRIMARY KEY (machine, slot)
);
CREATE INDEX boards_slot ON boards (slot, result);
