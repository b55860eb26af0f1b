-- The catalogue database "shader.o": instrument and temperament catalogue plus the user's choices.
-- Table and column names are what the application reads (some tables are singular on purpose:
-- InstrumentSpecific, TemperamentType). The application never creates or alters a table.

CREATE TABLE InstrumentTypes (
  InstrumentTypeID INTEGER PRIMARY KEY,
  Name TEXT,
  Subtitle TEXT,
  DisplayOrder INTEGER,
  HasSubInstruments INTEGER NOT NULL DEFAULT 0,
  ShowSubtitleOnRight INTEGER NOT NULL DEFAULT 0,
  IsWindInstrument INTEGER NOT NULL DEFAULT 0);

CREATE TABLE InstrumentFamilies (
  InstrumentFamilyID INTEGER PRIMARY KEY,
  Name TEXT,
  DisplayOrder INTEGER,
  HasInstrumentSpecifics INTEGER NOT NULL DEFAULT 1,
  InstrumentTypeID INTEGER REFERENCES InstrumentTypes(InstrumentTypeID));

CREATE TABLE InstrumentSpecific (
  InstrumentSpecificID INTEGER PRIMARY KEY,
  Name TEXT,
  DisplayOrder INTEGER,
  InstrumentFamilyID INTEGER REFERENCES InstrumentFamilies(InstrumentFamilyID),
  HasNonStandardTunings INTEGER NOT NULL DEFAULT 0,
  EasyInstrumentImageNamePartial TEXT,
  LeftMostStringX REAL,
  XOffset REAL,
  NumberOfPositions INTEGER);

-- A string tuning belongs to a specific instrument; a wind "tuning" is one wind instrument in its
-- key: no specific instrument, IsWindInstrument 1, HalfStepTransposition from written to concert.
CREATE TABLE Tunings (
  TuningID INTEGER PRIMARY KEY,
  InternalName TEXT,
  Options TEXT,
  TargetPitches TEXT,
  ExtraText TEXT,
  DisplayOrder INTEGER,
  InstrumentSpecificID INTEGER,
  IsWindInstrument INTEGER NOT NULL DEFAULT 0,
  AudioFilePrefix TEXT,
  HalfStepTransposition INTEGER NOT NULL DEFAULT 0);

-- One row per string tuning with its instrument; none for wind tunings.
CREATE VIEW ViewInstrumentTunings AS
  SELECT t.TuningID AS TuningID,
         ty.InstrumentTypeID AS InstrumentTypeID, ty.Name AS InstTypeName,
         f.InstrumentFamilyID AS InstrumentFamilyID, f.Name AS InstFamName,
         f.HasInstrumentSpecifics AS HasInstrumentSpecifics,
         s.InstrumentSpecificID AS InstrumentSpecificID, s.Name AS InstSpName,
         t.Options AS Options, t.TargetPitches AS TargetPitches, t.AudioFilePrefix AS AudioFilePrefix,
         s.EasyInstrumentImageNamePartial AS EasyInstrumentImageNamePartial,
         s.LeftMostStringX AS LeftMostStringX, s.XOffset AS XOffset, s.NumberOfPositions AS NumberOfPositions
    FROM Tunings t
    JOIN InstrumentSpecific s ON s.InstrumentSpecificID = t.InstrumentSpecificID
    JOIN InstrumentFamilies f ON f.InstrumentFamilyID = s.InstrumentFamilyID
    JOIN InstrumentTypes ty ON ty.InstrumentTypeID = f.InstrumentTypeID
   WHERE t.IsWindInstrument = 0;

-- Shipped empty: the application inserts the one row at first start; the defaults below make a fresh
-- row read "mixed notation, equal temperament, no tuner screen chosen yet".
CREATE TABLE UserChoices (
  UserChoiceID INTEGER PRIMARY KEY,
  TuningID INTEGER,
  TranspositionID INTEGER,
  Notation INTEGER DEFAULT 0,
  TemperamentID INTEGER DEFAULT 1,
  Calibration REAL DEFAULT 440.0,
  DudirMode INTEGER DEFAULT -1);

-- The twelve offsets are cents from equal temperament, as decimal text, relative to A (A is 0 in
-- every shipped temperament, so the user's concert-A calibration stays exact).
CREATE TABLE Temperaments (
  TemperamentID INTEGER PRIMARY KEY,
  Name TEXT,
  Detail TEXT,
  A TEXT, "As" TEXT, B TEXT, C TEXT, Cs TEXT, D TEXT, Ds TEXT, E TEXT, F TEXT, Fs TEXT, G TEXT, Gs TEXT,
  TemperamentFamilyID INTEGER,
  DisplayOrder INTEGER);

CREATE TABLE TemperamentFamilies (
  TemperamentFamilyID INTEGER PRIMARY KEY,
  Name TEXT,
  Detail TEXT,
  TemperamentTypeID INTEGER,
  DisplayOrder INTEGER);

CREATE TABLE TemperamentType (
  TemperamentTypeID INTEGER PRIMARY KEY,
  Name TEXT,
  Detail TEXT,
  DisplayOrder INTEGER);

CREATE TABLE Transpositions (
  TranspositionID INTEGER PRIMARY KEY,
  TranspositionHalfSteps INTEGER,
  TranspositionName TEXT,
  DisplayOrder INTEGER);

CREATE TABLE Version (VersionInfo TEXT);
