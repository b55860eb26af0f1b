-- The instrument catalogue: types, families, specific instruments, string tunings, wind instruments
-- and transpositions. Target pitches are note names with their scientific octave (C4 is middle C),
-- separated by single blanks, lowest string (or course) first, spelled as the note table spells
-- them (A Bb B C C# D Eb E F F# G Ab). Each (AudioFilePrefix, pitch) has a reference tone
-- "<prefix>_<pitch>.m4a" in the bundle.
--
-- Fixed ids: the first three instrument types in display order are "all instruments" (no
-- sub-instruments), the string instruments and the wind instruments. The tunings 3, 5, 7, 8, 12,
-- 13, 14, 15, 16, 24, 25, 27, 28, 29, 30, 57 and 71 are guitar, 7- and 8-string, baritone and bass
-- tunings: tuned down a half step (transposition 13) their targets are spelled with flats (under
-- Mixed the screens spell every string tuning so then, as the tuner reads the notes played).

INSERT INTO Version (VersionInfo) VALUES ('2026.12 catalogue 1');

INSERT INTO InstrumentTypes (InstrumentTypeID, Name, Subtitle, DisplayOrder, HasSubInstruments, ShowSubtitleOnRight, IsWindInstrument) VALUES
  (1, 'All Instruments', 'chromatic', 1, 0, 1, 0),
  (2, 'String Instruments', 'choose an instrument and tuning', 2, 1, 0, 0),
  (3, 'Wind Instruments', 'choose your instrument''s key', 3, 1, 0, 1);

INSERT INTO InstrumentFamilies (InstrumentFamilyID, Name, DisplayOrder, HasInstrumentSpecifics, InstrumentTypeID) VALUES
  (1, 'Guitar', 1, 1, 2),
  (2, 'Bass', 2, 1, 2),
  (3, 'Ukulele', 3, 1, 2),
  (4, 'Violin Family', 4, 1, 2),
  (5, 'Mandolin Family', 5, 1, 2),
  (6, 'Banjo', 6, 1, 2),
  (7, 'Folk Instruments', 7, 1, 2),
  (8, 'Steel & Resonator', 8, 1, 2);

-- The Easy screen's picture is "Icons_<EasyInstrumentImageNamePartial>"; the highlight of string n
-- (14 points wide) sits at LeftMostStringX + (n - 1) * XOffset points of the 175-point-wide panel.
-- The picture, its strings and these positions come from one row of app/pictures/instruments.txt
-- (a test holds the two together); instruments of one shape share a picture.
INSERT INTO InstrumentSpecific (InstrumentSpecificID, Name, DisplayOrder, InstrumentFamilyID, HasNonStandardTunings, EasyInstrumentImageNamePartial, LeftMostStringX, XOffset, NumberOfPositions) VALUES
  (1, '6-String Guitar', 1, 1, 1, 'Guitar', 43.0, 15.0, 6),
  (2, '7-String Guitar', 2, 1, 1, 'Guitar7', 35.0, 15.0, 7),
  (3, '8-String Guitar', 3, 1, 0, 'Guitar8', 28.0, 15.0, 8),
  (4, '12-String Guitar', 4, 1, 0, 'Guitar12', 40.0, 7.5, 12),
  (5, 'Baritone Guitar', 5, 1, 1, 'Guitar', 43.0, 15.0, 6),
  (33, '7-String Russian Guitar', 6, 1, 0, 'Guitar7', 35.0, 15.0, 7),
  (6, '4-String Bass', 1, 2, 1, 'Bass4', 50.0, 20.0, 4),
  (7, '5-String Bass', 2, 2, 1, 'Bass5', 40.0, 20.0, 5),
  (8, '6-String Bass', 3, 2, 0, 'Bass6', 33.0, 19.0, 6),
  (9, 'Ukulele (soprano, concert, tenor)', 1, 3, 1, 'Ukulele', 50.0, 20.0, 4),
  (10, 'Baritone Ukulele', 2, 3, 0, 'Ukulele', 50.0, 20.0, 4),
  (11, 'Bass Ukulele', 3, 3, 0, 'Ukulele', 50.0, 20.0, 4),
  (12, 'Violin', 1, 4, 1, 'Violin', 56.0, 16.0, 4),
  (13, 'Viola', 2, 4, 0, 'Viola', 56.0, 16.0, 4),
  (14, 'Cello', 3, 4, 0, 'Cello', 50.0, 20.0, 4),
  (15, 'Double Bass', 4, 4, 1, 'DoubleBass', 47.0, 22.0, 4),
  (16, '5-String Double Bass', 5, 4, 1, 'DoubleBass5', 40.0, 20.0, 5),
  (17, 'Mandolin', 1, 5, 0, 'Mandolin', 50.0, 20.0, 4),
  (18, 'Mandola', 2, 5, 0, 'Mandolin', 50.0, 20.0, 4),
  (19, 'Octave Mandolin', 3, 5, 0, 'Mandolin', 50.0, 20.0, 4),
  (20, 'Mandocello', 4, 5, 0, 'Mandolin', 50.0, 20.0, 4),
  (21, '5-String Banjo', 1, 6, 1, 'Banjo', 44.0, 18.0, 5),
  (22, 'Tenor Banjo', 2, 6, 1, 'Banjo4', 50.0, 20.0, 4),
  (23, 'Plectrum Banjo', 3, 6, 0, 'Banjo4', 50.0, 20.0, 4),
  (24, 'Irish Bouzouki', 1, 7, 0, 'Bouzouki', 50.0, 20.0, 4),
  (25, 'Greek Bouzouki', 2, 7, 0, 'Bouzouki', 50.0, 20.0, 4),
  (26, 'Balalaika (prima)', 3, 7, 0, 'Balalaika', 60.0, 20.0, 3),
  (27, 'Domra', 4, 7, 0, 'Balalaika', 60.0, 20.0, 3),
  (28, 'Charango', 5, 7, 0, 'Charango', 40.0, 20.0, 5),
  (29, 'Cavaquinho', 6, 7, 0, 'Cavaquinho', 50.0, 20.0, 4),
  (30, 'Venezuelan Cuatro', 7, 7, 0, 'Cavaquinho', 50.0, 20.0, 4),
  (31, 'Lap Steel Guitar', 1, 8, 0, 'Guitar', 43.0, 15.0, 6),
  (32, 'Resonator Guitar', 2, 8, 0, 'Guitar', 43.0, 15.0, 6);

INSERT INTO Tunings (TuningID, InternalName, Options, TargetPitches, ExtraText, DisplayOrder, InstrumentSpecificID, IsWindInstrument, AudioFilePrefix, HalfStepTransposition) VALUES
  -- 6-string guitar
  (3, 'guitar_standard', 'Standard', 'E2 A2 D3 G3 B3 E4', NULL, 1, 1, 0, 'Guitar', 0),
  (5, 'guitar_drop_d', 'Drop D', 'D2 A2 D3 G3 B3 E4', NULL, 2, 1, 0, 'Guitar', 0),
  (7, 'guitar_double_drop_d', 'Double Drop D', 'D2 A2 D3 G3 B3 D4', NULL, 3, 1, 0, 'Guitar', 0),
  (8, 'guitar_dadgad', 'DADGAD', 'D2 A2 D3 G3 A3 D4', NULL, 4, 1, 0, 'Guitar', 0),
  (12, 'guitar_open_d', 'Open D', 'D2 A2 D3 F#3 A3 D4', NULL, 5, 1, 0, 'Guitar', 0),
  (13, 'guitar_open_g', 'Open G', 'D2 G2 D3 G3 B3 D4', NULL, 6, 1, 0, 'Guitar', 0),
  (14, 'guitar_open_e', 'Open E', 'E2 B2 E3 Ab3 B3 E4', NULL, 7, 1, 0, 'Guitar', 0),
  (15, 'guitar_open_a', 'Open A', 'E2 A2 E3 A3 C#4 E4', NULL, 8, 1, 0, 'Guitar', 0),
  (16, 'guitar_drop_c', 'Drop C', 'C2 G2 C3 F3 A3 D4', NULL, 9, 1, 0, 'Guitar', 0),
  (1, 'guitar_open_c', 'Open C', 'C2 G2 C3 G3 C4 E4', NULL, 10, 1, 0, 'Guitar', 0),
  (2, 'guitar_new_standard', 'New Standard (NST)', 'C2 G2 D3 A3 E4 G4', NULL, 11, 1, 0, 'Guitar', 0),
  (4, 'guitar_open_d_minor', 'Open D Minor', 'D2 A2 D3 F3 A3 D4', NULL, 12, 1, 0, 'Guitar', 0),
  (6, 'guitar_open_g_minor', 'Open G Minor', 'D2 G2 D3 G3 Bb3 D4', NULL, 13, 1, 0, 'Guitar', 0),
  (9, 'guitar_open_e_minor', 'Open E Minor', 'E2 B2 E3 G3 B3 E4', NULL, 14, 1, 0, 'Guitar', 0),
  (10, 'guitar_nashville', 'Nashville (high-strung)', 'E3 A3 D4 G4 B3 E4', NULL, 15, 1, 0, 'Guitar', 0),
  (11, 'guitar_lute', 'Lute (Renaissance)', 'E2 A2 D3 F#3 B3 E4', NULL, 16, 1, 0, 'Guitar', 0),
  (17, 'guitar_d_standard', 'D Standard (whole step down)', 'D2 G2 C3 F3 A3 D4', NULL, 17, 1, 0, 'Guitar', 0),
  (18, 'guitar_c_standard', 'C Standard', 'C2 F2 Bb2 Eb3 G3 C4', NULL, 18, 1, 0, 'Guitar', 0),
  (19, 'guitar_drop_b', 'Drop B', 'B1 F#2 B2 E3 Ab3 C#4', NULL, 19, 1, 0, 'Guitar', 0),
  (20, 'guitar_all_fourths', 'All Fourths', 'E2 A2 D3 G3 C4 F4', NULL, 20, 1, 0, 'Guitar', 0),
  (21, 'guitar_open_c6', 'Open C6', 'C2 A2 C3 G3 C4 E4', NULL, 21, 1, 0, 'Guitar', 0),
  (22, 'guitar_major_thirds', 'Major Thirds', 'Ab2 C3 E3 Ab3 C4 E4', NULL, 22, 1, 0, 'Guitar', 0),
  (23, 'guitar_open_f', 'Open F', 'C2 F2 C3 F3 A3 F4', NULL, 23, 1, 0, 'Guitar', 0),
  -- 7- and 8-string guitar
  (24, 'guitar7_standard', 'Standard', 'B1 E2 A2 D3 G3 B3 E4', NULL, 1, 2, 0, 'Guitar', 0),
  (71, 'guitar7_drop_a', 'Drop A', 'A1 E2 A2 D3 G3 B3 E4', NULL, 2, 2, 0, 'Guitar', 0),
  (25, 'guitar8_standard', 'Standard', 'F#1 B1 E2 A2 D3 G3 B3 E4', NULL, 1, 3, 0, 'Guitar', 0),
  (69, 'guitar7_russian', 'Russian Open G', 'D2 G2 B2 D3 G3 B3 D4', NULL, 1, 33, 0, 'Guitar', 0),
  -- 12-string guitar: each course low to high, octave string first
  (26, 'guitar12_standard', 'Standard', 'E3 E2 A3 A2 D4 D3 G4 G3 B3 B3 E4 E4', NULL, 1, 4, 0, 'Guitar', 0),
  (72, 'guitar12_drop_d', 'Drop D', 'D3 D2 A3 A2 D4 D3 G4 G3 B3 B3 E4 E4', NULL, 2, 4, 0, 'Guitar', 0),
  -- baritone guitar
  (27, 'baritone_b', 'B Standard', 'B1 E2 A2 D3 F#3 B3', NULL, 1, 5, 0, 'Baritone', 0),
  (28, 'baritone_a', 'A Standard', 'A1 D2 G2 C3 E3 A3', NULL, 2, 5, 0, 'Baritone', 0),
  (73, 'baritone_c', 'C Standard', 'C2 F2 Bb2 Eb3 G3 C4', NULL, 3, 5, 0, 'Baritone', 0),
  -- bass
  (29, 'bass4_standard', 'Standard', 'E1 A1 D2 G2', NULL, 1, 6, 0, 'Bass', 0),
  (30, 'bass4_drop_d', 'Drop D', 'D1 A1 D2 G2', NULL, 2, 6, 0, 'Bass', 0),
  (34, 'bass4_tenor', 'Tenor (fourths, high C)', 'A1 D2 G2 C3', NULL, 3, 6, 0, 'Bass', 0),
  (35, 'bass4_d_standard', 'D Standard', 'D1 G1 C2 F2', NULL, 4, 6, 0, 'Bass', 0),
  (33, 'bass4_drop_c', 'Drop C', 'C1 G1 C2 F2', NULL, 5, 6, 0, 'Bass', 0),
  (57, 'bass5_standard', 'Standard (low B)', 'B0 E1 A1 D2 G2', NULL, 1, 7, 0, 'Bass', 0),
  (31, 'bass5_high_c', 'High C', 'E1 A1 D2 G2 C3', NULL, 2, 7, 0, 'Bass', 0),
  (32, 'bass6_standard', 'Standard', 'B0 E1 A1 D2 G2 C3', NULL, 1, 8, 0, 'Bass', 0),
  -- ukulele (re-entrant standard: the G string is above middle C)
  (36, 'ukulele_standard', 'Standard (high G)', 'G4 C4 E4 A4', NULL, 1, 9, 0, 'Ukulele', 0),
  (37, 'ukulele_low_g', 'Low G', 'G3 C4 E4 A4', NULL, 2, 9, 0, 'Ukulele', 0),
  (38, 'ukulele_d', 'D Tuning', 'A4 D4 F#4 B4', NULL, 3, 9, 0, 'Ukulele', 0),
  (39, 'ukulele_baritone', 'Standard', 'D3 G3 B3 E4', NULL, 1, 10, 0, 'Ukulele', 0),
  (40, 'ukulele_bass', 'Standard', 'E1 A1 D2 G2', NULL, 1, 11, 0, 'Bass', 0),
  -- violin family
  (41, 'violin_standard', 'Standard', 'G3 D4 A4 E5', NULL, 1, 12, 0, 'Violin', 0),
  (42, 'violin_cross_aeae', 'Cross Tuning AEAE', 'A3 E4 A4 E5', NULL, 2, 12, 0, 'Violin', 0),
  (74, 'violin_cross_gdgd', 'Cross Tuning GDGD', 'G3 D4 G4 D5', NULL, 3, 12, 0, 'Violin', 0),
  (43, 'viola_standard', 'Standard', 'C3 G3 D4 A4', NULL, 1, 13, 0, 'Violin', 0),
  (44, 'cello_standard', 'Standard', 'C2 G2 D3 A3', NULL, 1, 14, 0, 'Violin', 0),
  (45, 'double_bass_orchestral', 'Orchestral', 'E1 A1 D2 G2', NULL, 1, 15, 0, 'Bass', 0),
  (46, 'double_bass_solo', 'Solo', 'F#1 B1 E2 A2', NULL, 2, 15, 0, 'Bass', 0),
  (47, 'double_bass5_low_b', 'Low B', 'B0 E1 A1 D2 G2', NULL, 1, 16, 0, 'Bass', 0),
  (48, 'double_bass5_low_c', 'Low C', 'C1 E1 A1 D2 G2', NULL, 2, 16, 0, 'Bass', 0),
  -- mandolin family (pairs of strings in unison: one target per course)
  (49, 'mandolin_standard', 'Standard', 'G3 D4 A4 E5', NULL, 1, 17, 0, 'Mandolin', 0),
  (50, 'mandola_standard', 'Standard', 'C3 G3 D4 A4', NULL, 1, 18, 0, 'Mandolin', 0),
  (51, 'octave_mandolin_standard', 'Standard', 'G2 D3 A3 E4', NULL, 1, 19, 0, 'Mandolin', 0),
  (52, 'mandocello_standard', 'Standard', 'C2 G2 D3 A3', NULL, 1, 20, 0, 'Mandolin', 0),
  -- banjo (5-string: the short fifth string first)
  (53, 'banjo5_open_g', 'Open G', 'G4 D3 G3 B3 D4', NULL, 1, 21, 0, 'Banjo', 0),
  (54, 'banjo5_double_c', 'Double C', 'G4 C3 G3 C4 D4', NULL, 2, 21, 0, 'Banjo', 0),
  (55, 'banjo5_drop_c', 'Drop C', 'G4 C3 G3 B3 D4', NULL, 3, 21, 0, 'Banjo', 0),
  (56, 'banjo5_open_d', 'Open D', 'F#4 D3 F#3 A3 D4', NULL, 4, 21, 0, 'Banjo', 0),
  (75, 'banjo5_sawmill', 'Sawmill (G modal)', 'G4 D3 G3 C4 D4', NULL, 5, 21, 0, 'Banjo', 0),
  (58, 'banjo_tenor', 'Standard (fifths)', 'C3 G3 D4 A4', NULL, 1, 22, 0, 'Banjo', 0),
  (59, 'banjo_tenor_irish', 'Irish', 'G2 D3 A3 E4', NULL, 2, 22, 0, 'Banjo', 0),
  (60, 'banjo_plectrum', 'Standard', 'C3 G3 B3 D4', NULL, 1, 23, 0, 'Banjo', 0),
  -- folk instruments
  (61, 'bouzouki_irish_gdad', 'GDAD', 'G2 D3 A3 D4', NULL, 1, 24, 0, 'Bouzouki', 0),
  (76, 'bouzouki_irish_gdae', 'GDAE', 'G2 D3 A3 E4', NULL, 2, 24, 0, 'Bouzouki', 0),
  (62, 'bouzouki_greek', 'Standard (4 courses)', 'C3 F3 A3 D4', NULL, 1, 25, 0, 'Bouzouki', 0),
  (63, 'balalaika_prima', 'Standard', 'E4 E4 A4', NULL, 1, 26, 0, 'Balalaika', 0),
  (64, 'domra', 'Standard', 'E4 A4 D5', NULL, 1, 27, 0, 'Balalaika', 0),
  (67, 'charango', 'Standard', 'G4 C5 E4 A4 E5', NULL, 1, 28, 0, 'Charango', 0),
  (68, 'cavaquinho', 'Standard', 'D4 G4 B4 D5', NULL, 1, 29, 0, 'Cavaquinho', 0),
  (70, 'cuatro', 'Standard', 'A3 D4 F#4 B3', NULL, 1, 30, 0, 'Cavaquinho', 0),
  -- steel and resonator
  (65, 'lap_steel_c6', 'C6', 'C3 E3 G3 A3 C4 E4', NULL, 1, 31, 0, 'Guitar', 0),
  (77, 'lap_steel_open_g', 'Open G', 'G2 B2 D3 G3 B3 D4', NULL, 2, 31, 0, 'Guitar', 0),
  (66, 'resonator_open_g', 'Open G (high bass)', 'G2 B2 D3 G3 B3 D4', NULL, 1, 32, 0, 'Guitar', 0),
  (78, 'resonator_open_d', 'Open D', 'D2 A2 D3 F#3 A3 D4', NULL, 2, 32, 0, 'Guitar', 0);

-- Wind instruments: Options is the key, ExtraText the instrument, HalfStepTransposition the half
-- steps from the written note to the note that sounds (only its value modulo 12 shows), and
-- TargetPitches the concert note the instrument usually tunes to.
INSERT INTO Tunings (TuningID, InternalName, Options, TargetPitches, ExtraText, DisplayOrder, InstrumentSpecificID, IsWindInstrument, AudioFilePrefix, HalfStepTransposition) VALUES
  (101, 'wind_flute', 'C', 'A4', 'Flute', 1, NULL, 1, NULL, 0),
  (102, 'wind_piccolo', 'C', 'A5', 'Piccolo (sounds an octave higher)', 2, NULL, 1, NULL, 12),
  (103, 'wind_alto_flute', 'G', 'A4', 'Alto Flute', 3, NULL, 1, NULL, -5),
  (104, 'wind_bass_flute', 'C', 'A3', 'Bass Flute (sounds an octave lower)', 4, NULL, 1, NULL, -12),
  (105, 'wind_oboe', 'C', 'A4', 'Oboe', 5, NULL, 1, NULL, 0),
  (106, 'wind_oboe_damore', 'A', 'A4', 'Oboe d''Amore', 6, NULL, 1, NULL, -3),
  (107, 'wind_english_horn', 'F', 'A4', 'English Horn (Cor Anglais)', 7, NULL, 1, NULL, -7),
  (108, 'wind_bassoon', 'C', 'A3', 'Bassoon', 8, NULL, 1, NULL, 0),
  (109, 'wind_contrabassoon', 'C', 'A2', 'Contrabassoon (sounds an octave lower)', 9, NULL, 1, NULL, -12),
  (110, 'wind_clarinet_bb', 'Bb', 'Bb4', 'Clarinet in B♭', 10, NULL, 1, NULL, -2),
  (111, 'wind_clarinet_a', 'A', 'A4', 'Clarinet in A', 11, NULL, 1, NULL, -3),
  (112, 'wind_clarinet_eb', 'Eb', 'Bb4', 'E♭ Clarinet', 12, NULL, 1, NULL, 3),
  (113, 'wind_bass_clarinet', 'Bb', 'Bb3', 'Bass Clarinet', 13, NULL, 1, NULL, -14),
  (114, 'wind_soprano_sax', 'Bb', 'Bb4', 'Soprano Saxophone', 14, NULL, 1, NULL, -2),
  (115, 'wind_alto_sax', 'Eb', 'Bb4', 'Alto Saxophone', 15, NULL, 1, NULL, -9),
  (116, 'wind_tenor_sax', 'Bb', 'Bb3', 'Tenor Saxophone', 16, NULL, 1, NULL, -14),
  (117, 'wind_baritone_sax', 'Eb', 'Bb3', 'Baritone Saxophone', 17, NULL, 1, NULL, -21),
  (118, 'wind_trumpet_bb', 'Bb', 'Bb4', 'Trumpet in B♭', 18, NULL, 1, NULL, -2),
  (119, 'wind_trumpet_c', 'C', 'Bb4', 'Trumpet in C', 19, NULL, 1, NULL, 0),
  (120, 'wind_trumpet_d', 'D', 'A4', 'Trumpet in D', 20, NULL, 1, NULL, 2),
  (121, 'wind_piccolo_trumpet', 'A', 'A5', 'Piccolo Trumpet in A', 21, NULL, 1, NULL, 9),
  (122, 'wind_cornet', 'Bb', 'Bb4', 'Cornet', 22, NULL, 1, NULL, -2),
  (123, 'wind_flugelhorn', 'Bb', 'Bb4', 'Flugelhorn', 23, NULL, 1, NULL, -2),
  (124, 'wind_horn_f', 'F', 'F4', 'French Horn in F', 24, NULL, 1, NULL, -7),
  (125, 'wind_trombone', 'C', 'Bb3', 'Trombone', 25, NULL, 1, NULL, 0),
  (126, 'wind_bass_trombone', 'C', 'Bb2', 'Bass Trombone', 26, NULL, 1, NULL, 0),
  (127, 'wind_euphonium', 'C', 'Bb3', 'Euphonium (bass clef)', 27, NULL, 1, NULL, 0),
  (128, 'wind_baritone_treble', 'Bb', 'Bb3', 'Baritone Horn / Euphonium (treble clef)', 28, NULL, 1, NULL, -14),
  (129, 'wind_tuba', 'C', 'Bb2', 'Tuba', 29, NULL, 1, NULL, 0),
  (130, 'wind_soprano_recorder', 'C', 'A5', 'Soprano Recorder (sounds an octave higher)', 30, NULL, 1, NULL, 12),
  (131, 'wind_alto_recorder', 'C', 'A4', 'Alto Recorder (F instrument, written at pitch)', 31, NULL, 1, NULL, 0);

-- Transpositions: id 12 is none; id = 12 - half steps (capo frets up, tuning down below).
INSERT INTO Transpositions (TranspositionID, TranspositionHalfSteps, TranspositionName, DisplayOrder) VALUES
  (5, 7, 'capo 7th fret', 1),
  (6, 6, 'capo 6th fret', 2),
  (7, 5, 'capo 5th fret', 3),
  (8, 4, 'capo 4th fret', 4),
  (9, 3, 'capo 3rd fret', 5),
  (10, 2, 'capo 2nd fret', 6),
  (11, 1, 'capo 1st fret', 7),
  (12, 0, 'no transposition', 8),
  (13, -1, 'tune down ½ step (E♭ tuning)', 9),
  (14, -2, 'tune down whole step (D tuning)', 10),
  (15, -3, 'tune down 1½ steps (C♯ tuning)', 11),
  (16, -4, 'tune down 2 steps (C tuning)', 12),
  (17, -5, 'tune down 2½ steps (B tuning)', 13);
